// Test input written as YAML: entries and documents read the way a subscription's are.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "subconv/parse.hpp"

inline subconv::Value yaml(const std::string& text) {
  auto v = subconv::parse::decode_yaml(text);
  EXPECT_TRUE(v.ok()) << v.error();
  return v.ok() ? *v : subconv::Value();
}

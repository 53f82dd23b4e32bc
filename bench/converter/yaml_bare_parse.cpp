// The peer figure: yaml-cpp reading the same file into its own node tree and nothing more.
#include <yaml-cpp/yaml.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: yaml_bare_parse <file>\n");
    return 2;
  }
  try {
    YAML::Node doc = YAML::LoadFile(argv[1]);
    std::printf("%zu\n", doc.IsMap() && doc["proxies"] ? doc["proxies"].size() : doc.size());
  } catch (const YAML::Exception& e) {
    // A link list is not a YAML document; the parse up to where it stops is still the figure.
    std::printf("not YAML: %s\n", e.what());
  }
  return 0;
}

// The verdict rules of the availability checks: pure functions of the fetched records. Rules that look
// for the service's own domain in the final URL take it (or the request URL) from the caller, because the
// hosts are settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/diagnostics/availability.hpp"

namespace unlock {

// The Google China host and domain that the Gemini and YouTube rules treat as a redirect into China.
inline constexpr std::string_view kGoogleChinaHost = "www.google.cn";
inline constexpr std::string_view kGoogleChinaDomain = "google.cn";
// Found on playable Netflix title pages next to the title's data.
inline constexpr std::string_view kNetflixTitleMarker = "\"isPlayable\":";

// The host without its first label ("www.peacocktv.com" gives "peacocktv.com").
[[nodiscard]] std::string host_domain(std::string_view host);

[[nodiscard]] std::string slash_field(std::string_view text, std::size_t index);
[[nodiscard]] std::string cookie_token(std::string_view text);
[[nodiscard]] std::string netflix_region(std::string_view body);

[[nodiscard]] Verdict judge_page(const Fetched& r, const std::vector<std::string_view>& available,
                                 const std::vector<std::string_view>& blocked);
[[nodiscard]] Verdict judge_claude(const Fetched& r, std::string_view request_url);
[[nodiscard]] Verdict judge_gemini(const Fetched& r);
[[nodiscard]] Verdict judge_meta(const Fetched& r);
[[nodiscard]] Verdict judge_youtube(const Fetched& r);
[[nodiscard]] Verdict judge_prime(const Fetched& r);
[[nodiscard]] Verdict judge_max(const Fetched& r);
[[nodiscard]] Verdict judge_paramount(const Fetched& r);
[[nodiscard]] Verdict judge_peacock(const Fetched& r, std::string_view domain);
[[nodiscard]] Verdict judge_hulu(const Fetched& r, std::string_view domain);
[[nodiscard]] Verdict judge_dazn(const Fetched& r);
[[nodiscard]] Verdict judge_abema(const Fetched& r);
[[nodiscard]] Verdict judge_bilibili(const Fetched& r);
[[nodiscard]] Verdict judge_bbc(const Fetched& r);
[[nodiscard]] Verdict judge_iqiyi(const Fetched& r);
[[nodiscard]] Verdict judge_kktv(const Fetched& r);
[[nodiscard]] Verdict judge_viu(const Fetched& r);
[[nodiscard]] Verdict judge_mytvsuper(const Fetched& r);
[[nodiscard]] Verdict judge_spotify(const Fetched& r, std::string_view domain);
[[nodiscard]] Verdict judge_tiktok(const Fetched& r);
[[nodiscard]] Verdict judge_apple(const Fetched& r);
[[nodiscard]] Verdict judge_wikipedia(const Fetched& r);
[[nodiscard]] Verdict judge_reddit(const Fetched& r, std::string_view domain);
[[nodiscard]] Verdict judge_chatgpt(const Fetched& a, const Fetched& b);
[[nodiscard]] Verdict judge_netflix(const Fetched& a, const Fetched& b);
[[nodiscard]] Verdict judge_disney(const Fetched& a, const std::optional<Fetched>& b);
[[nodiscard]] Verdict judge_bahamut(const Fetched& a, const std::optional<Fetched>& b,
                                    const std::optional<Fetched>& c);

}  // namespace unlock

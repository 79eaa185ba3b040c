// The header parser on a table of lines as libcurl hands them over, the
// 1 MiB line limit, and the parser installed on a real transfer.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/http_peer.hh"
#include "util/http_header.h"

namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

// Copies both strings into the vector, so the test does not depend on how long the parser keeps
// them.
void record(const char *k, const char *v, void *c) { static_cast<pairs *>(c)->emplace_back(k, v); }

// The context is given the address of got, so a parser has to stay where it was built; after a
// move the callback would still write to the old vector.
struct parser {
  std::unique_ptr<http_header_parse_ctx_t> ctx{new http_header_parse_ctx_t};
  pairs got;
  parser() { http_header_parse_ctx_init(ctx.get(), record, &got); }
  void feed(const std::string &line, size_t size = 1) {
    // Splits the length into size times n as libcurl passes it. The division must come out even,
    // or the tail of the line would be left out.
    size_t n = size == 1 ? line.size() : line.size() / size;
    // The full length must be returned even for lines that are ignored, since libcurl treats
    // another count as a failed write and ends the transfer. The checks after it make sure that
    // nothing carries over into the next line.
    EXPECT_EQ(http_header_parse(const_cast<char *>(line.data()), size, n, ctx.get()), size * n);
    EXPECT_EQ(ctx->state, HTTP_HEADER_PARSE_STATE_EMPTY);
    EXPECT_EQ(ctx->key, nullptr);
    EXPECT_EQ(ctx->filled, 0u);
  }
};

struct line_case {
  const char *name;
  std::string line;
  bool called;
  const char *key, *value;
};

void PrintTo(const line_case &c, std::ostream *os) { *os << c.name; }

class HeaderLine : public testing::TestWithParam<line_case> {};

TEST_P(HeaderLine, GivesNameAndValue) {
  const auto &lc = GetParam();
  parser p;
  p.feed(lc.line);
  if (!lc.called) {
    EXPECT_TRUE(p.got.empty()) << p.got[0].first;
    return;
  }
  ASSERT_EQ(p.got.size(), 1u);
  EXPECT_EQ(p.got[0].first, lc.key);
  EXPECT_EQ(p.got[0].second, lc.value);
}

// Names come out in lower case; blanks before the name and between colon and value are dropped,
// while those before the colon or after the value stay. Lines without CR LF are ignored. The
// "high_bytes" literal is split because the b and e of "ber" are hex digits and would join the
// escape. The explicit length of 8 keeps the NUL in the last case from ending the string early.
INSTANTIATE_TEST_SUITE_P(
    Lines, HeaderLine,
    testing::Values(
        line_case{"content_type", "Content-Type: application/json\r\n", true, "content-type", "application/json"},
        line_case{"three_spaces", "X-Mirvel-TaskId:   42\r\n", true, "x-mirvel-taskid", "42"},
        line_case{"no_space", "A:b\r\n", true, "a", "b"},
        line_case{"leading_blanks", " \t Folded-Name: v\r\n", true, "folded-name", "v"},
        line_case{"blank_before_colon_kept", "Name : v\r\n", true, "name ", "v"},
        line_case{"empty_value", "X-Empty:\r\n", true, "x-empty", ""},
        line_case{"blank_value", "X-Empty:   \r\n", true, "x-empty", ""},
        line_case{"value_keeps_inner_colons", "Location: http://a:1/b\r\n", true, "location", "http://a:1/b"},
        line_case{"value_trailing_blank_kept", "K: v \r\n", true, "k", "v "},
        line_case{"high_bytes", "X-\xc3\x9c" "ber: \xff\xfe\r\n", true, "x-\xc3\x9c" "ber", "\xff\xfe"},
        line_case{"status_line", "HTTP/1.1 200 OK\r\n", false, nullptr, nullptr},
        line_case{"via_http", "Via: HTTP/1.1 proxy\r\n", false, nullptr, nullptr},
        line_case{"end_of_headers", "\r\n", false, nullptr, nullptr},
        line_case{"no_colon", "Garbage line\r\n", false, nullptr, nullptr},
        line_case{"lf_only", "K: v\n", false, nullptr, nullptr},
        line_case{"cr_only", "K: v\r", false, nullptr, nullptr},
        line_case{"nothing", "", false, nullptr, nullptr},
        line_case{"colon_only_no_crlf", ":", false, nullptr, nullptr},
        line_case{"nul_inside_value", std::string("K: a\0b\r\n", 8), true, "k", "a"}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(HeaderParser, LineLimitIsOneMebibyte) {
  const size_t limit = HTTP_HEADER_PARSE_MAX_HEADER_SIZE;
  ASSERT_EQ(limit, 1048576u);
  auto line_of = [](size_t total) {
    std::string l = "X-Big: ";
    l += std::string(total - l.size() - 2, 'v');
    return l + "\r\n";
  };
  parser p;
  p.feed(line_of(limit));
  ASSERT_EQ(p.got.size(), 1u);
  // The name, colon and blank take 7 bytes and the line end 2, so a line of exactly the limit
  // leaves 1048567 for the value.
  EXPECT_EQ(p.got[0].second.size(), limit - 9);
  p.feed(line_of(limit + 1));
  EXPECT_EQ(p.got.size(), 1u);
  // size x nmemb is the length, not either alone.
  p.feed(line_of(limit + 2), 2);
  // The line was passed as 2 times 524289: each factor is below the limit, and just the product of
  // 1048578 exceeds it.
  EXPECT_EQ(p.got.size(), 1u);
  // Eight bytes, passed as 2 times 4. An accepted line straight after a refused one shows that the
  // parser has recovered.
  p.feed("K: v\r\n\r\n", 2);
  EXPECT_EQ(p.got.size(), 2u);
}

TEST(HeaderParser, OnARealTransfer) {
  http_test::peer srv([](const http_test::request &) {
    http_test::reply r{200, "body"};
    r.headers = {{"X-Mirvel-TaskId", "77"}, {"Via", "HTTP/1.1 relay"}};
    return r;
  });
  ASSERT_PEER_UP(srv);
  parser p;
  CURL *c = curl_easy_init();
  std::string url = srv.base() + "/";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 20000L);  // a peer that never answers still ends the test
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, http_header_parse);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, p.ctx.get());
  // Discards the body but reports it as consumed, since a smaller count would abort the transfer.
  // The plus sign turns the lambda into a function pointer, which a variadic call needs.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char *, size_t s, size_t n, void *) { return s * n; });
  ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
  curl_easy_cleanup(c);
  std::map<std::string, std::string> m(p.got.begin(), p.got.end());
  EXPECT_EQ(m["x-mirvel-taskid"], "77");
  // count() is used because m["via"] would insert the key. The header was sent, but its value
  // contains "HTTP/1.1", so the parser skips it as in the "via_http" case.
  EXPECT_EQ(m.count("via"), 0u);
  EXPECT_EQ(m["content-length"], "4");
}

}  // namespace

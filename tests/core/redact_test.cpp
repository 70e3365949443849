#include "core/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallowby::core {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(UrlOriginForLog, ReducesTargetsToSchemeHostAndExplicitPort) {
  const Case cases[] = {
      {"https://User:Pass@API.Example.COM:8443/v1/x?key=abc#frag", "https://api.example.com:8443"},
      {"HTTPS://api.example.com:443/v1", "https://api.example.com"},
      {"http://example.com:80/", "http://example.com"},
      {"http://example.com:443/", "http://example.com:443"},
      {"ws://example.com:80", "ws://example.com"},
      {"https://example.com:/p", "https://example.com"},
      {"https:example.com/x", "https://example.com"},
      {"  https://example.com/x\n", "https://example.com"},
      {"https://[2001:DB8::1]:8443/x", "https://[2001:db8::1]:8443"},
      {"http://127.0.0.1:15721/v1", "http://127.0.0.1:15721"},
      {"custom+scheme://Host:9/x", "custom+scheme://host:9"},
      {"//Example.com:8080/path?x=1", "//example.com:8080"},
      {"//example.com:443/p", "//example.com"},
      {"//user:pw@example.com/p", "//example.com"},
      // Not URLs with a host.
      {"not a url", "[invalid target]"},
      {"mailto:someone@example.com", "[invalid target]"},
      {"user:pass@host.example.com:8080/v1", "[invalid target]"},
      {"api.example.com/v1", "[invalid target]"},
      {"", "[invalid target]"},
      {"/", "[invalid target]"},
      {"//", "[invalid target]"},
      {"https://", "[invalid target]"},
      {"https://user@/path", "[invalid target]"},
      {"https://example.com:99999/", "[invalid target]"},
      {"https://exa mple.com/", "[invalid target]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_origin_for_log(c.input), c.expected) << c.input;
  }
}

TEST(SanitizeUrlForLog, DropsUserInfoQueryAndFragmentButKeepsPath) {
  const Case cases[] = {
      {"https://user:pass@Example.com:8443/v1/models?key=sk-123#frag",
       "https://example.com:8443/v1/models"},
      {"https://example.com:443?key=1", "https://example.com/"},
      {"https://example.com/a/../b/./c?x", "https://example.com/b/c"},
      {"https://example.com/a b/\xC3\xBC", "https://example.com/a%20b/%C3%BC"},
      {"https://example.com/keep%2Fencoded", "https://example.com/keep%2Fencoded"},
      {"foo://host/p?q", "foo://host/p"},
      {"//user:pw@Host.example:9000/p?q", "//host.example:9000/p"},
      // Without a scheme: everything up to the last "@" before the first "/" goes.
      {"user:pass@host.example.com:8080/v1/models?key=secret", "host.example.com:8080/v1/models"},
      {"a@b:c@host:1/p@q?x", "host:1/p@q"},
      {"host.example.com:8080/v1?key=x", "host.example.com:8080/v1"},
      {"plain text#frag?x", "plain text"},
      // URLs this reader does not accept still lose their user information.
      {"https://user:pw@b\xC3\xBC"
       "cher.example/p?k=1",
       "https://b\xC3\xBC"
       "cher.example/p"},
      {"https://user:pw@host.example:99999/v1", "https://host.example:99999/v1"},
      {"HTTPS://a@b:c@host.example:99999", "HTTPS://host.example:99999"},
      {"//user:pw@b\xC3\xBC"
       "cher.example/p",
       "//b\xC3\xBC"
       "cher.example/p"},
      {"custom+x://u:p@h\xC3\xA9st:70000/a@b", "custom+x://h\xC3\xA9st:70000/a@b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_url_for_log(c.input, {}), c.expected) << c.input;
  }
}

TEST(SanitizeUrlForLog, MasksSecretsOfAtLeastEightCharacters) {
  const std::vector<std::string> eight = {"abcdefgh"};
  const std::vector<std::string> seven = {"abcdefg"};
  EXPECT_EQ(sanitize_url_for_log("https://example.com/keys/abcdefgh/x?k=abcdefgh", eight),
            "https://example.com/keys/[REDACTED]/x");
  EXPECT_EQ(sanitize_url_for_log("https://example.com/keys/abcdefg/x", seven),
            "https://example.com/keys/abcdefg/x");
  // The textual reduction is masked as well.
  EXPECT_EQ(sanitize_url_for_log("user@host:1/abcdefgh", {"abcdefgh"}), "host:1/[REDACTED]");
  // Eight multi-byte letters count as eight, also where the URL's path
  // encoding has changed how they are written.
  const std::string cyr8 = "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87";
  EXPECT_EQ(sanitize_url_for_log("host:1/" + cyr8, {cyr8}), "host:1/[REDACTED]");
  EXPECT_EQ(sanitize_url_for_log("https://example.com/" + cyr8 + "/x", {cyr8}),
            "https://example.com/[REDACTED]/x");
  EXPECT_EQ(sanitize_url_for_log("https://example.com/pass word", {"pass word"}),
            "https://example.com/[REDACTED]");
  // A short secret stays even when its encoded form would be long enough.
  EXPECT_EQ(sanitize_url_for_log("https://example.com/a b c d", {"a b c d"}),
            "https://example.com/a%20b%20c%20d");
}

TEST(RedactSecrets, ReplacesEveryOccurrenceSecretBySecret) {
  struct SecretCase {
    std::string text;
    std::vector<std::string> secrets;
    std::size_t min_chars;
    std::string expected;
  };
  const std::string cyr8 =
      "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87";  // 8 letters
  const std::string cyr7 = cyr8.substr(0, 14);
  const SecretCase cases[] = {
      {"a-b-a", {"a"}, 1, "[REDACTED]-b-[REDACTED]"},
      {"abc", {""}, 1, "abc"},
      {"abc", {"", "b"}, 1, "a[REDACTED]c"},
      {"aaa", {"aa"}, 1, "[REDACTED]a"},
      {"aaaa", {"aa"}, 1, "[REDACTED][REDACTED]"},
      {"token=abcd", {"abcd", "bcd"}, 1, "token=[REDACTED]"},
      // A later secret is sought in the text the earlier replacements left.
      {"abc", {"abc", "RED"}, 1, "[[REDACTED]ACTED]"},
      {"key sk-1234567 here", {"sk-1234567"}, 11, "key sk-1234567 here"},
      {"key " + cyr8 + " end", {cyr8}, 8, "key [REDACTED] end"},
      {"key " + cyr7 + " end", {cyr7}, 8, "key " + cyr7 + " end"},
      {"", {"x"}, 1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets(c.text, c.secrets, c.min_chars), c.expected) << c.text;
  }
  EXPECT_EQ(redact_secrets("p=hunter2", {"hunter2"}, 1), "p=[REDACTED]");
}

// Links with a key in every place a parameter can sit, and the texts made from them.
TEST(RedactLinkSecrets, HidesEveryCredentialValueWhateverTheLinksShape) {
  const Case cases[] = {
      // query, fragment, path
      {"tallowby://v1/import?resource=provider&apiKey=sk-secret-1&name=Demo",
       "tallowby://v1/import?resource=provider&apiKey=[REDACTED]&name=Demo"},
      {"tallowby://v1/import?resource=provider#apiKey=sk-secret-1&usageAccessToken=tk-2",
       "tallowby://v1/import?resource=provider#apiKey=[REDACTED]&usageAccessToken=[REDACTED]"},
      {"tallowby://v1/import/apiKey=sk-secret-1/x?resource=provider",
       "tallowby://v1/import/apiKey=[REDACTED]"},
      // the names of every credential parameter, in any case and spelling
      {"usageApiKey=a&usage_api_key=b&X-Auth=c&client_secret=d&password=e&TOKEN=f&name=g",
       "usageApiKey=[REDACTED]&usage_api_key=[REDACTED]&X-Auth=[REDACTED]&client_secret=[REDACTED]"
       "&password=[REDACTED]&TOKEN=[REDACTED]&name=g"},
      // escaped names and equals signs, once and twice; an escaped "&" does not end a value
      {"?api%4Bey=sk-1&x=1", "?api%4Bey=[REDACTED]&x=1"},
      {"?next=tallowby%3A%2F%2Fv1%2Fimport%3FapiKey%3Dsk-1%26name%3Dn&x=1",
       "?next=tallowby%3A%2F%2Fv1%2Fimport%3FapiKey%3D[REDACTED]&x=1"},
      {"?next=a%253FapiKey%253Dsk-1", "?next=a%253FapiKey%253D[REDACTED]"},
      {"?apiKey=sk%26rest&b=1", "?apiKey=[REDACTED]&b=1"},
      // bytes that are not UTF-8, raw and escaped
      {"?apiKey=sk-s\xC8" "cret-02\xFB" "23=56789&usageApiKey=uk-s?resource=provider&app=claude",
       "?apiKey=[REDACTED]&usageApiKey=[REDACTED]&app=claude"},
      {"x&usageApiKey=uk-secret-012%D7%CB561E_UR67i.png", "x&usageApiKey=[REDACTED]"},
      // a message quoting a link: the closing quote stays, a quote inside the value does not end it
      {"got '/x&apiKey=sk-1'", "got '/x&apiKey=[REDACTED]'"},
      {"got '/x&apiKey=sk'1-2' here", "got '/x&apiKey=[REDACTED]' here"},
      {"(token=abc), next", "(token=[REDACTED]), next"},
      // user information, in a link and in a message quoting one
      {"tallowby://me:sk-secret-1@v1/import#x", "tallowby://me:[REDACTED]@v1/import#x"},
      {"got 'https://ghp_token@github.com/a' here", "got 'https://[REDACTED]@github.com/a' here"},
      {"https://a.test/x?next=b@c", "https://a.test/x?next=b@c"},
      // nothing to hide
      {"?apiKey=&name=n", "?apiKey=&name=n"},
      {"?monkey-business", "?monkey-business"},
      {"?resource=provider&name=Demo", "?resource=provider&name=Demo"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_link_secrets(c.input), c.expected) << c.input;
  }
}

TEST(RedactLinkSecrets, MasksALinksValuesWhereAMessageShowsThemWithoutTheirName) {
  const std::string link =
      "tallowby://v1/import?resource=provider&apiKey=sk%20long-secret%C8&token=short";
  EXPECT_EQ(redact_link_secrets("as received sk%20long-secret%C8, decoded sk long-secret\xC8, "
                                "read sk long-secret\xEF\xBF\xBD, short",
                                link),
            "as received [REDACTED], decoded [REDACTED], read [REDACTED], short");
}

// Outside input of any length is read in one pass: a long run of escaped signs, and a link with
// thousands of keys.
TEST(RedactLinkSecrets, LongAndCrowdedLinksAreStillRedacted) {
  std::string signs;
  for (int i = 0; i < 200000; ++i) {
    signs += "%3D";
  }
  EXPECT_EQ(redact_link_secrets(signs + "&apiKey=sk-1"), signs + "&apiKey=[REDACTED]");
  std::string crowded = "tallowby://v1/import?resource=provider";
  for (int i = 0; i < 5000; ++i) {
    crowded += "&apiKey=sk-long-secret-" + std::to_string(i);
  }
  const std::string out = redact_link_secrets(crowded, crowded);
  EXPECT_EQ(out.find("sk-long-secret"), std::string::npos);
  EXPECT_TRUE(out.ends_with("&apiKey=[REDACTED]"));
}

TEST(LinkForLog, DropsQueryAndFragmentAndHidesKeysInThePath) {
  const Case cases[] = {
      {"tallowby://v1/import?resource=provider&apiKey=sk-1#token=t", "tallowby://v1/import"},
      {"tallowby://v1/iy://v1/i2Fmple&apiKey=sk-s\xC8" "cret-02\xFB" "23=56789&usageApiKey=uk-s"
       "?resource=provider&app=claude",
       "tallowby://v1/iy://v1/i2Fmple&apiKey=[REDACTED]&usageApiKey=[REDACTED]"},
      {"tallowby://v1/import-secr\":et-0123456789&usageApiKey=uk-secret-012\xD7\xCB"
       "561E_UR67i.png?resource=provider",
       "tallowby://v1/import-secr%22:et-0123456789&usageApiKey=[REDACTED]"},
      {"https://user:pw@api.example.com/v1/key=sk-1?k=2", "https://api.example.com/v1/key=[REDACTED]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_for_log(c.input), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace tallowby::core

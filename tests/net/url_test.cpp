// Addresses: taking them apart, encoding manifest paths, joining queries, following Location.
#include "net/url.h"

#include <gtest/gtest.h>

#include "net/location.h"

TEST(Url, PartsOfAddressesAsConfigurationsWriteThem) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        const char* path;
        const char* userInfo;
    };
    const Case cases[] = {
        {"http://server/dir/file.txt?x=1", "http", "server", "/dir/file.txt?x=1", ""},
        {"HTTP://Server:81/a", "http", "Server:81", "/a", ""},
        {"server/files/a.bin", "http", "server", "/files/a.bin", ""},
        {"https://cdn.example/a", "https", "cdn.example", "/a", ""},
        {"hTtPs://cdn.example/a", "https", "cdn.example", "/a", ""},
        {"http://kib:s%40cret@host:8080/m", "http", "host:8080", "/m", "kib:s%40cret"},
        {"http://kib:p@ss@host/m", "http", "host", "/m", "kib:p@ss"},
        {"http://[::1]:8080/m", "http", "[::1]:8080", "/m", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Url url;
        ASSERT_TRUE(parseUrl(c.text, url));
        EXPECT_EQ(url.scheme, c.scheme);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.path, c.path);
        EXPECT_EQ(url.userInfo, c.userInfo);
    }
    Url url;
    EXPECT_FALSE(parseUrl("http://server", url));
    // RFC 7617's example.
    EXPECT_EQ(basicAuthorization("Aladdin:open%20sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(basicAuthorization("a:b"), "Basic YTpi");
}

// Players post their logs: no password may reach one, whatever the text around it.
TEST(Url, CredentialsAreMaskedInAnyAddressItParsesOrNot) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://kib:secret@host/m", "http://***@host/m"},
        {"https://player:S3cretPass@cdn.example:8443/m.minisig?ver=1", "https://***@cdn.example:8443/m.minisig?ver=1"},
        {"http://kib:p@ss@host/m", "http://***@host/m"},
        // Addresses that do not parse: no path, no scheme (a proxy's), another scheme.
        {"http://player:S3cretPass@host", "http://***@host"},
        {"http://player:S3cretPass@host?ver=0.3.0", "http://***@host?ver=0.3.0"},
        {"player:S3cretPass@proxy:3128", "***@proxy:3128"},
        {"ftp://a:b@host/x", "ftp://***@host/x"},
        {"see http://a:b@one/x and https://c:d@two/y", "see http://***@one/x and https://***@two/y"},
        // Nothing to mask: an '@' in the path or the query is no credential.
        {"http://host/users/@me?to=a@b", "http://host/users/@me?to=a@b"},
        {"host:80", "host:80"},
        {"", ""},
    };
    for (const auto& [address, masked] : cases) EXPECT_EQ(withoutCredentials(address), masked) << address;
}

TEST(Url, HostsSplitIntoNameAndPortWithTheSchemesDefault) {
    const struct {
        const char* host;
        const char* defaultPort;
        const char* expected;
    } cases[] = {
        {"server", "80", "server 80"},         {"server:8080", "80", "server 8080"}, {"[::1]:81", "80", "::1 81"},
        {"[::1]", "80", "::1 80"},             {"server", "443", "server 443"},      {"server:8443", "443", "server 8443"},
    };
    for (const auto& c : cases) {
        std::string name, port;
        ASSERT_TRUE(splitHostPort(c.host, name, port, c.defaultPort)) << c.host;
        EXPECT_EQ(name + " " + port, c.expected);
    }
    std::string name, port;
    for (const char* bad : {"server:", "server:x1", "server:0", "server:65536", "server:123456", "server:-1", "::1",
                            "a:1:2", "[::1", "[::1]x", "[::1]:"})
        EXPECT_FALSE(splitHostPort(bad, name, port)) << bad;
}

TEST(Url, ManifestPathsAreEncodedAndQueriesJoined) {
    const std::pair<std::string, std::string> paths[] = {
        {"data/level 2.pak", "data/level%202.pak"},
        {"data/caf\xc3\xa9.txt", "data/caf%C3%A9.txt"},
        {"a\"<>\\^`{|}#?.bin", "a%22%3C%3E%5C%5E%60%7B%7C%7D%23%3F.bin"},
        // Manifests may already hold encoded names.
        {"already%20encoded.txt", "already%20encoded.txt"},
        {"plain-name_1.2~x+y=z&w;v,u@t!s$r'q(p)o*n[m]l", "plain-name_1.2~x+y=z&w;v,u@t!s$r'q(p)o*n[m]l"},
    };
    for (const auto& [path, encoded] : paths) EXPECT_EQ(encodePath(path), encoded) << path;
    const std::pair<std::string, std::string> addresses[] = {
        {"http://h:8/my game/manifest.txt", "http://h:8/my%20game/manifest.txt"},
        {"http://h/données/v2/", "http://h/donn%C3%A9es/v2/"},
        {"http://h/a b?c=d e?f", "http://h/a%20b?c=d%20e?f"},
        {"http://h/already%20encoded/", "http://h/already%20encoded/"},
        {"http://h/line\nfeed", "http://h/line\nfeed"},
        {"http://h", "http://h"},
    };
    for (const auto& [address, encoded] : addresses) EXPECT_EQ(encodeAddress(address), encoded) << address;
    EXPECT_EQ(withQuery("http://h/manifest.txt", "ver=0.3.0"), "http://h/manifest.txt?ver=0.3.0");
    EXPECT_EQ(withQuery("http://h/manifest.txt?channel=beta", "ver=0.3.0"), "http://h/manifest.txt?channel=beta&ver=0.3.0");
}

TEST(Location, RedirectTargetsResolveAgainstTheAddressAsked) {
    const std::string base = "http://h:8/rel/dir/manifest?ver=0.3.0";
    const std::pair<std::string, std::string> resolved[] = {
        {"http://other/x", "http://other/x"},
        {"HTTP://Other:9/x?y=1", "http://Other:9/x?y=1"},
        {"https://secure/x", "https://secure/x"},
        {"http://other", "http://other/"},
        {"//cdn.example/x", "http://cdn.example/x"},
        {"/abs/file", "http://h:8/abs/file"},
        {"next", "http://h:8/rel/dir/next"},
        {"../up/./file", "http://h:8/rel/up/file"},
        {"../../../../top", "http://h:8/top"},
        {"?ver=2", "http://h:8/rel/dir/manifest?ver=2"},
        {"/a b/caf\xc3\xa9", "http://h:8/a%20b/caf%C3%A9"},
        {" /trimmed#fragment", "http://h:8/trimmed"},
        {"/dir/", "http://h:8/dir/"},
    };
    for (const auto& [location, target] : resolved) {
        std::string out;
        EXPECT_TRUE(resolveLocation(base, location, out)) << location;
        EXPECT_EQ(out, target) << location;
    }
    // Credentials go along only to the same host.
    std::string out;
    ASSERT_TRUE(resolveLocation("http://u:p@h/a", "/b", out));
    EXPECT_EQ(out, "http://u:p@h/b");
    ASSERT_TRUE(resolveLocation("http://u:p@h/a", "http://elsewhere/b", out));
    EXPECT_EQ(out, "http://elsewhere/b");

    for (const char* refused : {"", "   ", "ftp://h/x", "javascript:alert(1)", "mailto:a@b", "/a\x01z", "http:///x",
                                "#only-fragment"}) {
        out = "untouched";
        EXPECT_FALSE(resolveLocation(base, refused, out)) << refused;
        EXPECT_EQ(out, "untouched");
    }
}

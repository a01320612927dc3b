// The real updater against the faults a server in the field shows: redirects, retries, cut
// bodies resumed, compression it did not ask for, addresses with queries, odd names and
// credentials, and proxies. A scripted server plays the release and spoils what a case names.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>

#include "e2e/update_harness.h"
#include "update/own_files.h"
#include "update/staging.h"
#include "net/url.h"
#include "support/digest.h"
#include "support/scripted_server.h"
#include "support/digest.h"
#include "util/md5.h"

namespace {

using Lines = std::vector<std::string>;
// Answers a request itself and returns true, or returns false to let the release answer.
// `hit` counts the requests for this target so far, from 1.
using Spoiler = std::function<bool(ScriptedConnection& connection, int hit)>;

const char* const kDone = "It's a miracle! The update was a success!";

std::string head(const std::string& status, size_t length, const std::string& extra = "") {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
}

std::string gzipped(const std::string& data) {
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, uLong(data.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// The "Range: bytes=N-" of a request: N, or -1.
long long rangeStart(const std::string& request) {
    const size_t at = request.find("\r\nRange: bytes=");
    return at == std::string::npos ? -1 : std::stoll(request.substr(at + 15));
}

// A proxy is asked for "http://host/path"; the release answers the path.
std::string pathOf(const std::string& target) {
    if (target.compare(0, 7, "http://") != 0) return target;
    const size_t slash = target.find('/', 7);
    return slash == std::string::npos ? "/" : target.substr(slash);
}

bool hasLine(const Lines& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.compare(0, prefix.size(), prefix) == 0; });
}

class FieldServer : public ::testing::Test {
protected:
    void SetUp() override {
        release = {{"kib.exe", kGameScript}, {"data/level.pak", patternBytes(300000, 7)}};
        server = std::make_unique<ScriptedServer>([this](ScriptedConnection& c) { answer(c); });
        ASSERT_TRUE(server->started());
        game.installGame();
        game.write("assets/updater/update.cfg", server->url("/release/manifest") + "\n");
    }

    // A new case: the folder without the game's files, no spoiled targets, no requests seen.
    void reset(std::map<std::string, Spoiler> newSpoilers = {}) {
        std::lock_guard<std::mutex> guard(lock);
        spoilers = std::move(newSpoilers);
        requests.clear();
        hits.clear();
        for (const auto& entry : release) std::filesystem::remove(game.file(entry.first));
        for (const std::string& name : stagingNames("data/level.pak")) std::filesystem::remove(game.file(name));
        std::filesystem::remove(game.file("game-started"));
        game.installGame();
    }

    std::string manifest() const {
        std::string text = "master:" + server->url("/files/") + "\n";
        for (const auto& [path, content] : release)
            text += path + ":" + md5OfBuffer(content.data(), int32_t(content.size())) + "\n";
        return text;
    }

    void answer(ScriptedConnection& connection) {
        const std::string target = pathOf(connection.target());
        Spoiler spoiler;
        int hit;
        {
            std::lock_guard<std::mutex> guard(lock);
            requests.push_back(connection.request());
            hit = ++hits[target];
            const auto found = spoilers.find(target);
            if (found != spoilers.end()) spoiler = found->second;
        }
        if (spoiler && spoiler(connection, hit)) return;
        serveRelease(connection);
    }

    // The release as a good server has it, ranges included.
    void serveRelease(ScriptedConnection& connection) {
        const std::string target = pathOf(connection.target());
        std::string body;
        bool found = false;
        if (target == "/release/manifest?ver=0.3.0") {
            body = manifest();
            found = true;
        }
        for (const auto& [path, content] : release)
            if (target == "/files/" + encodePath(path)) {
                body = content;
                found = true;
            }
        if (!found) {
            connection.send(head("404 Not Found", 0));
            return;
        }
        const long long from = rangeStart(connection.request());
        if (from > 0 && size_t(from) < body.size()) {
            connection.send(head("206 Partial Content", body.size() - size_t(from),
                                 "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                                     "/" + std::to_string(body.size()) + "\r\n") +
                            body.substr(size_t(from)));
            return;
        }
        connection.send(head("200 OK", body.size()) + body);
    }

    std::vector<std::string> requestsFor(const std::string& target) {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> found;
        for (const std::string& request : requests)
            if (pathOf(request.substr(4, request.find(' ', 4) - 4)) == target) found.push_back(request);
        return found;
    }

    void expectDone(const UpdaterRun& run) {
        EXPECT_EQ(run.process.err, box("Done!", kDone)) << ::testing::PrintToString(run.log);
        // Also keeps the game of this case from leaving its mark in the next one.
        EXPECT_TRUE(game.gameStarted());
        for (const auto& [path, content] : release) EXPECT_TRUE(game.read(path) == content) << path;
        for (const std::string& name : stagingNames("data/level.pak")) EXPECT_FALSE(game.exists(name)) << name;
    }

    Files release;
    GameFolder game{"http://127.0.0.1:1/unused"};
    std::mutex lock;
    std::map<std::string, Spoiler> spoilers;
    std::vector<std::string> requests;
    std::map<std::string, int> hits;
    // Last, so that it is destroyed first: its threads use everything above.
    std::unique_ptr<ScriptedServer> server;
};

const char* const kLevel = "/files/data/level.pak";
const char* const kManifest = "/release/manifest?ver=0.3.0";

Spoiler redirectTo(const std::string& status, const std::string& location) {
    return [=](ScriptedConnection& c, int) { return c.send(head(status, 0, "Location: " + location + "\r\n")), true; };
}

}  // namespace

TEST_F(FieldServer, RedirectsAreFollowedUpToFiveHops) {
    struct Case {
        const char* name;
        std::map<std::string, Spoiler> spoilers;
        // Empty: the run ends with "Done!"; otherwise the failure and a log line it shows.
        std::string failure;
        std::string logLine;
    };
    const std::string base = server->url("");
    const Case cases[] = {
        {"manifest 302 relative, file 301 absolute",
         {{kManifest, redirectTo("302 Found", "moved/manifest?ver=0.3.0")},
          {"/release/moved/manifest?ver=0.3.0", redirectTo("307 Temporary Redirect", base + kManifest + "&x=1")},
          {"/release/manifest?ver=0.3.0&x=1", [this](ScriptedConnection& c, int) {
               const std::string text = manifest();
               return c.send(head("200 OK", text.size()) + text), true;
           }},
          {kLevel, redirectTo("301 Moved Permanently", base + "/cdn/level.pak")},
          {"/cdn/level.pak", redirectTo("308 Permanent Redirect", "//127.0.0.1:" + std::to_string(server->port()) + "/cdn2/level.pak")},
          {"/cdn2/level.pak", redirectTo("303 See Other", "/files/data/level.pak?real=1")},
          {"/files/data/level.pak?real=1", [this](ScriptedConnection& c, int) {
               const std::string& body = release["data/level.pak"];
               return c.send(head("200 OK", body.size()) + body), true;
           }}},
         "", "\t\tdata/level.pak: HTTP/1.1 303 See Other: redirected to " + base + "/files/data/level.pak?real=1"},
        {"five hops",
         {{kManifest, redirectTo("302 Found", "/h1")}, {"/h1", redirectTo("302 Found", "/h2")},
          {"/h2", redirectTo("302 Found", "/h3")}, {"/h3", redirectTo("302 Found", "/h4")},
          {"/h4", redirectTo("302 Found", "/h5")}, {"/h5", [this](ScriptedConnection& c, int) {
               const std::string text = manifest();
               return c.send(head("200 OK", text.size()) + text), true;
           }}},
         "", "Manifest: HTTP/1.1 302 Found: redirected to " + base + "/h5"},
        {"a sixth hop",
         {{kManifest, redirectTo("302 Found", "/h1")}, {"/h1", redirectTo("302 Found", "/h2")},
          {"/h2", redirectTo("302 Found", "/h3")}, {"/h3", redirectTo("302 Found", "/h4")},
          {"/h4", redirectTo("302 Found", "/h5")}, {"/h5", redirectTo("302 Found", "/h6")}},
         "Could not get manifest", "Manifest: HTTP/1.1 302 Found: more than 5 redirects, the next to " + base + "/h6"},
        {"a loop",
         {{kLevel, redirectTo("302 Found", "/b")}, {"/b", redirectTo("301 Moved Permanently", kLevel)}},
         "Could not download data/level.pak",
         "\t\tdata/level.pak: HTTP/1.1 301 Moved Permanently: a redirect loop back to " + base + kLevel},
        // Followed (nothing listens there, so the file still fails).
        {"to https",
         {{kLevel, redirectTo("302 Found", "https://127.0.0.1:1/level.pak")}},
         "Could not download data/level.pak",
         "\t\tdata/level.pak: HTTP/1.1 302 Found: redirected to https://127.0.0.1:1/level.pak"},
        {"to another scheme",
         {{kLevel, redirectTo("302 Found", "ftp://127.0.0.1/level.pak")}},
         "Could not download data/level.pak",
         "\t\tdata/level.pak: HTTP/1.1 302 Found to an address the updater cannot follow: ftp://127.0.0.1/level.pak"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(c.spoilers);
        if (c.failure.empty()) {
            const UpdaterRun run = game.run();
            expectDone(run);
            EXPECT_TRUE(hasLine(run.log, c.logLine)) << ::testing::PrintToString(run.log);
        } else {
            const UpdaterRun run = expectFailedRun(game, c.failure, c.logLine);
            // A redirect is no failure that waiting mends: asked once.
            EXPECT_FALSE(hasLine(run.log, "Manifest: HTTP/1.1 302 Found; retry")) << ::testing::PrintToString(run.log);
        }
    }
}

TEST_F(FieldServer, PassingFailuresAreRetriedAndOthersAreNot) {
    const std::string& level = release["data/level.pak"];
    struct Case {
        const char* name;
        Spoiler spoiler;
        // Requests for the level the run makes, and whether it ends with "Done!".
        int requests;
        bool done;
        std::string logLine;
        Environment environment = {};
    };
    const Case cases[] = {
        {"resets before an answer", [](ScriptedConnection& c, int hit) { return hit <= 2 ? (c.reset(), true) : false; },
         3, true, "\t\tdata/level.pak: the connection was reset after 0 bytes of the response header; retry 2 of 3 after 40 ms"},
        {"503 without Retry-After", [](ScriptedConnection& c, int hit) {
             return hit <= 3 ? (c.send(head("503 Service Unavailable", 0)), true) : false;
         }, 4, true, "\t\tdata/level.pak: HTTP/1.1 503 Service Unavailable; retry 3 of 3 after 80 ms"},
        {"503 with Retry-After", [](ScriptedConnection& c, int hit) {
             return hit == 1 ? (c.send(head("503 Service Unavailable", 0, "Retry-After: 1\r\n")), true) : false;
         }, 2, true, "\t\tdata/level.pak: HTTP/1.1 503 Service Unavailable; retry 1 of 3 after 1000 ms"},
        {"429 and 504", [](ScriptedConnection& c, int hit) {
             if (hit == 1) return c.send(head("429 Too Many Requests", 0)), true;
             if (hit == 2) return c.send(head("504 Gateway Timeout", 0)), true;
             return false;
         }, 3, true, "\t\tdata/level.pak: HTTP/1.1 504 Gateway Timeout; retry 2 of 3 after 40 ms"},
        {"a stall", [&](ScriptedConnection& c, int hit) {
             if (hit > 1) return false;
             c.send(head("200 OK", level.size()));
             c.pause(1500);
             return true;
         }, 2, true, "\t\tdata/level.pak: no data for 500 ms after 0 of 300000 bytes; retry 1 of 3", {{"KIB_STALL_TIMEOUT_MS", "500"}}},
        {"503 every time", [](ScriptedConnection& c, int) { return c.send(head("503 Service Unavailable", 0)), true; },
         4, false, "\t\tdata/level.pak: HTTP/1.1 503 Service Unavailable"},
        {"403 is not retried", [](ScriptedConnection& c, int) { return c.send(head("403 Forbidden", 0)), true; },
         1, false, "\t\tdata/level.pak: HTTP/1.1 403 Forbidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset({{kLevel, c.spoiler}});
        const auto start = std::chrono::steady_clock::now();
        if (c.done) {
            const UpdaterRun run = game.run(60000, c.environment);
            expectDone(run);
            EXPECT_TRUE(hasLine(run.log, c.logLine)) << ::testing::PrintToString(run.log);
        } else {
            expectFailedRun(game, "Could not download data/level.pak", c.logLine, c.environment);
        }
        EXPECT_EQ(requestsFor(kLevel).size(), size_t(c.requests));
        // The server's Retry-After, not the shortened delay of the tests.
        if (std::string(c.name) == "503 with Retry-After") {
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        }
    }
}

TEST_F(FieldServer, CutBodiesAreResumedAndTheDigestDecides) {
    const std::string oldLevel = release["data/level.pak"];
    const std::string newLevel = patternBytes(oldLevel.size(), 99);
    const size_t cut = 100000;
    // Sends the head and the first `cut` bytes of `body`, then resets.
    auto cutShort = [cut](const std::string& body) {
        return [=](ScriptedConnection& c) {
            c.send(head("200 OK", body.size()) + body.substr(0, cut));
            c.pause(100);
            c.reset();
        };
    };
    struct Case {
        const char* name;
        Spoiler spoiler;
        // The Range of each request for the level, in order (-1: none).
        std::vector<long long> ranges;
        std::string logLine;
    };
    const Case cases[] = {
        {"a 206 is appended to", [&](ScriptedConnection& c, int hit) { return hit == 1 ? (cutShort(oldLevel)(c), true) : false; },
         {-1, (long long)cut}, "\t\tdata/level.pak: resumed at byte 100000"},
        {"a 200 starts over", [&](ScriptedConnection& c, int hit) {
             if (hit == 1) return cutShort(oldLevel)(c), true;
             return c.send(head("200 OK", oldLevel.size()) + oldLevel), true;
         }, {-1, (long long)cut}, "\t\tdata/level.pak: HTTP/1.1 200 OK to a range request: fetched from the start"},
        {"a 206 elsewhere is refused", [&](ScriptedConnection& c, int hit) {
             if (hit == 1) return cutShort(oldLevel)(c), true;
             if (hit == 2) return c.send(head("206 Partial Content", 10, "Content-Range: bytes 5-14/300000\r\n") + oldLevel.substr(5, 10)), true;
             return false;
         }, {-1, (long long)cut, -1}, "\t\tdata/level.pak: HTTP/1.1 206 Partial Content for a range the updater did not ask for"},
        {"the file changed between the cut and its resume",
         [&](ScriptedConnection& c, int hit) {
             if (hit == 1) return cutShort(newLevel)(c), true;
             return false;
         },
         {-1, (long long)cut, -1}, "\t\tFetching data/level.pak once more, from the start and past any cache"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case: the release was republished after the first bytes left the server.
        reset({{kLevel, c.spoiler}});
        const UpdaterRun run = game.run();
        expectDone(run);
        EXPECT_TRUE(hasLine(run.log, c.logLine)) << ::testing::PrintToString(run.log);
        std::vector<long long> ranges;
        for (const std::string& request : requestsFor(kLevel)) ranges.push_back(rangeStart(request));
        EXPECT_EQ(ranges, c.ranges);
    }
    // The fetch once more goes past the caches; the first ones need not.
    const std::vector<std::string> last = requestsFor(kLevel);
    EXPECT_NE(last.back().find("\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n"), std::string::npos);
    EXPECT_EQ(last.front().find("Cache-Control"), std::string::npos);

    // Across runs: a run that fails keeps the cut download, and the next continues it.
    reset({{kLevel, [&](ScriptedConnection& c, int) { return cutShort(oldLevel)(c), true; }}});
    expectFailedRun(game, "Could not download data/level.pak", "\t\tdata/level.pak: the connection was reset after");
    const std::string cutPart = stagedName("data/level.pak") + ".part";
    ASSERT_TRUE(game.exists(cutPart));
    const long long kept = (long long)game.read(cutPart).size();
    EXPECT_EQ(game.read(cutPart), oldLevel.substr(0, size_t(kept)));
    {
        std::lock_guard<std::mutex> guard(lock);
        spoilers.clear();
        requests.clear();
    }
    std::filesystem::remove(game.file("game-started"));
    const UpdaterRun second = game.run();
    expectDone(second);
    ASSERT_EQ(requestsFor(kLevel).size(), 1u);
    EXPECT_EQ(rangeStart(requestsFor(kLevel)[0]), kept);

    // Wrong twice: neither download ever takes the place of the player's copy.
    // The answer is copied into the spoiler: the server's thread may read it until the test ends.
    const std::string wrong = head("200 OK", newLevel.size()) + newLevel;
    reset({{kLevel, [wrong](ScriptedConnection& c, int) { return c.send(wrong), true; }}});
    game.write("data/level.pak", "the player's copy");
    expectFailedRun(game, "Could not download data/level.pak", "\t\tFailed to get data/level.pak. Reason: 5");
    EXPECT_EQ(game.read("data/level.pak"), "the player's copy");
    EXPECT_FALSE(game.exists(stagedName("data/level.pak") + ".part"));
    EXPECT_EQ(requestsFor(kLevel).size(), 2u);
}

TEST_F(FieldServer, ServerCompressionIsUndoneExceptForGzFiles) {
    const std::string story = std::string(20000, 'k') + "the end\n";
    const std::string packed = gzipped(story);
    release["data/story.txt"] = story;
    release["data/notes.txt.gz"] = packed;
    struct Case {
        const char* name;
        std::string target;
        Spoiler spoiler;
        std::string failure;
    };
    auto encoded = [](const std::string& body, const std::string& encoding) {
        return [=](ScriptedConnection& c, int) {
            return c.send(head("200 OK", body.size(), "Content-Encoding: " + encoding + "\r\n") + body), true;
        };
    };
    const Case cases[] = {
        {"gzip", "/files/data/story.txt", encoded(packed, "gzip"), ""},
        {"x-gzip without a length", "/files/data/story.txt",
         [&](ScriptedConnection& c, int) { return c.send("HTTP/1.0 200 OK\r\nContent-Encoding: x-gzip\r\n\r\n" + packed), true; }, ""},
        {"a .gz is the file itself", "/files/data/notes.txt.gz", encoded(packed, "gzip"), ""},
        {"a .gz compressed once more on the fly", "/files/data/notes.txt.gz", encoded(gzipped(packed), "gzip"), ""},
        {"cut gzip", "/files/data/story.txt",
         [&](ScriptedConnection& c, int hit) {
             if (hit > 1) return false;
             return c.send("HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + packed.substr(0, packed.size() / 2)), true;
         }, ""},
        {"another encoding", "/files/data/story.txt", encoded(packed, "br"), "unsupported Content-Encoding: br"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset({{c.target, c.spoiler}});
        std::filesystem::remove(game.file("data/notes.txt"));
        if (c.failure.empty()) {
            const UpdaterRun run = game.run();
            EXPECT_EQ(run.process.err, box("Done!", kDone)) << ::testing::PrintToString(run.log);
            // Also keeps this case's game from leaving its mark in the next case.
            EXPECT_TRUE(game.gameStarted());
            EXPECT_EQ(game.read("data/story.txt"), story);
            // Unpacked by the updater, as a listed ".gz" always is: the body was the file.
            EXPECT_EQ(game.read("data/notes.txt"), story);
        } else {
            expectFailedRun(game, "Could not download data/story.txt", "\t\tdata/story.txt: " + c.failure);
        }
    }
    // Nobody asked for compression.
    for (const std::string& request : requestsFor("/files/data/story.txt"))
        EXPECT_NE(request.find("\r\nAccept-Encoding: identity\r\n"), std::string::npos);
}

TEST_F(FieldServer, AddressesWithQueriesCredentialsOddNamesAndProxies) {
    // (Manifest lines lose their whitespace, so a space cannot be in a listed name.)
    release["data/caf\xc3\xa9{1}.txt"] = "odd name\n";
    const std::string port = std::to_string(server->port());
    struct Case {
        const char* name;
        std::string config;
        Environment environment;
        // A request for the manifest must start with this, and hold `header`.
        std::string manifestRequest;
        std::string header;
    };
    const Case cases[] = {
        {"a query joined with &", "http://127.0.0.1:" + port + "/release/manifest?channel=beta", {},
         "GET /release/manifest?channel=beta&ver=0.3.0 HTTP/1.1\r\n", "\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n"},
        {"credentials and a scheme in capitals", "HTTP://kib:s%40cret@127.0.0.1:" + port + "/release/manifest", {},
         "GET /release/manifest?ver=0.3.0 HTTP/1.1\r\n", "\r\nAuthorization: Basic " + std::string("a2liOnNAY3JldA==") + "\r\n"},
        {"a proxy from http_proxy", "http://updates.invalid/release/manifest",
         {{"http_proxy", "http://me:pw@127.0.0.1:" + port}},
         "GET http://updates.invalid/release/manifest?ver=0.3.0 HTTP/1.1\r\n", "\r\nProxy-Authorization: Basic bWU6cHc=\r\n"},
        {"a proxy from HTTP_PROXY, bypassed by no_proxy", "http://127.0.0.1:" + port + "/release/manifest",
         {{"HTTP_PROXY", "http://127.0.0.1:1"}, {"no_proxy", "localhost,127.0.0.1"}},
         "GET /release/manifest?ver=0.3.0 HTTP/1.1\r\n", "\r\nHost: 127.0.0.1:" + port + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset({{"/release/manifest?channel=beta&ver=0.3.0", [this](ScriptedConnection& conn, int) {
                    const std::string text = manifest();
                    return conn.send(head("200 OK", text.size()) + text), true;
                }}});
        game.write("assets/updater/update.cfg", c.config + "\n");
        const UpdaterRun run = game.run(60000, c.environment);
        expectDone(run);
        std::lock_guard<std::mutex> guard(lock);
        const auto manifestRequest = std::find_if(requests.begin(), requests.end(), [&](const std::string& r) {
            return r.compare(0, c.manifestRequest.size(), c.manifestRequest) == 0;
        });
        ASSERT_NE(manifestRequest, requests.end()) << ::testing::PrintToString(requests);
        EXPECT_NE(manifestRequest->find(c.header), std::string::npos) << *manifestRequest;
    }
    // The name went out encoded (here in the last case), as Python's server and every other expects it.
    EXPECT_EQ(requestsFor("/files/data/caf%C3%A9%7B1%7D.txt").size(), 1u);
}

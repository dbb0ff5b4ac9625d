// SPDX-License-Identifier: MIT
// The web side on its own, over real loopback sockets: which paths answer,
// passwords, several listen addresses, and clients that hold connections.
#include <arpa/inet.h>
#include <crypt.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "exporter/web/HttpServer.h"

namespace ravelto {
namespace {

constexpr int ClientWaitMs = 2000;

// A connected TCP socket to the loopback port, or -1.
int Connect(uint16_t Port, bool V6 = false) {
    const int Fd = socket(V6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage Address{};
    socklen_t Length = 0;
    if (V6) {
        auto& To = reinterpret_cast<sockaddr_in6&>(Address);
        To.sin6_family = AF_INET6;
        To.sin6_addr = in6addr_loopback;
        To.sin6_port = htons(Port);
        Length = sizeof To;
    } else {
        auto& To = reinterpret_cast<sockaddr_in&>(Address);
        To.sin_family = AF_INET;
        To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        To.sin_port = htons(Port);
        Length = sizeof To;
    }
    if (connect(Fd, reinterpret_cast<sockaddr*>(&Address), Length) != 0) {
        close(Fd);
        return -1;
    }
    return Fd;
}

// A connection from another loopback address, as a second host would open it; -1 when none.
int ConnectFrom(const char* From, uint16_t Port) {
    const int Fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    inet_pton(AF_INET, From, &Address.sin_addr);
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    To.sin_port = htons(Port);
    if (bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
        connect(Fd, reinterpret_cast<sockaddr*>(&To), sizeof To) != 0) {
        close(Fd);
        return -1;
    }
    return Fd;
}

// Reads until the peer closes (Closed) or WaitMs passes without a byte.
std::string ReadToEnd(int Fd, int WaitMs = ClientWaitMs, bool* Closed = nullptr) {
    std::string Got;
    char Block[4096];
    for (;;) {
        pollfd Wait{Fd, POLLIN, 0};
        if (poll(&Wait, 1, WaitMs) <= 0) break;
        const ssize_t Size = recv(Fd, Block, sizeof Block, 0);
        if (Size <= 0) {
            if (Closed != nullptr) *Closed = true;
            break;
        }
        Got.append(Block, static_cast<size_t>(Size));
    }
    return Got;
}

// The whole exchange of one request that asks to close; the reply's text, empty when none came.
std::string Exchange(uint16_t Port, const std::string& Request, bool V6 = false) {
    const int Fd = Connect(Port, V6);
    if (Fd < 0) return "";
    send(Fd, Request.data(), Request.size(), MSG_NOSIGNAL);
    std::string Reply = ReadToEnd(Fd);
    close(Fd);
    return Reply;
}

int StatusOf(const std::string& Reply) {
    if (Reply.rfind("HTTP/1.", 0) != 0 || Reply.size() < 12) return 0;
    return std::atoi(Reply.c_str() + 9);
}

std::string Get(const std::string& Method, const std::string& Target,
                const std::string& Extra = "") {
    return Method + " " + Target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + Extra +
           "\r\n";
}

std::string BasicAuth(const std::string& Pair) {
    static const char* Alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string Out;
    for (size_t Index = 0; Index < Pair.size(); Index += 3) {
        uint32_t Bits = static_cast<uint8_t>(Pair[Index]) << 16;
        if (Index + 1 < Pair.size()) Bits |= static_cast<uint8_t>(Pair[Index + 1]) << 8;
        if (Index + 2 < Pair.size()) Bits |= static_cast<uint8_t>(Pair[Index + 2]);
        Out += Alphabet[Bits >> 18 & 63];
        Out += Alphabet[Bits >> 12 & 63];
        Out += Index + 1 < Pair.size() ? Alphabet[Bits >> 6 & 63] : '=';
        Out += Index + 2 < Pair.size() ? Alphabet[Bits & 63] : '=';
    }
    return "Authorization: Basic " + Out + "\r\n";
}

// bcrypt at its lowest cost by default, so that the tests do not wait on it.
std::string Bcrypt(const std::string& Password, unsigned long Cost = 4) {
    char Setting[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_gensalt_rn("$2b$", Cost, nullptr, 0, Setting, sizeof Setting);
    crypt_data Data{};
    return crypt_r(Password.c_str(), Setting, &Data);
}

struct TServed {
    std::atomic<int> Reloads{0};
    std::atomic<bool> Ready{true};
    bool ReloadFails = false;
    // When set, the reload hook answers from a thread of its own this much later.
    std::chrono::milliseconds SlowReload{0};
    std::thread Slow;
};

class HttpServerTest : public ::testing::Test {
  protected:
    std::unique_ptr<THttpServer> Serve(THttpServerOptions Options) {
        if (Options.Listen.empty()) Options.Listen = {{"127.0.0.1", 0}};
        Options.LandingPage = "<a href=\"/metrics\">Metrics</a>";
        TWebHandlers Handlers;
        Handlers.Metrics = [](std::string& Body) { Body += "ravelto_test 1\n"; };
        Handlers.Ready = [this] { return Served.Ready.load(); };
        Handlers.Reload = [this](TWebHandlers::TReloadDone Done) {
            ++Served.Reloads;
            if (Served.SlowReload.count() > 0)
                return void(Served.Slow = std::thread([Done, After = Served.SlowReload] {
                                std::this_thread::sleep_for(After);
                                Done(true, "");
                            }));
            Done(!Served.ReloadFails, Served.ReloadFails ? "line 3 is not a target" : "");
        };
        auto Server = std::make_unique<THttpServer>(std::move(Options), std::move(Handlers));
        std::string Error;
        EXPECT_TRUE(Server->Open(Error)) << Error;
        Server->Start();
        return Server;
    }
    TServed Served;
};

TEST_F(HttpServerTest, PathsMatchExactlyAndMethodsAsPrometheusHasThem) {
    struct TCase {
        const char* Method;
        const char* Target;
        int Status;
        const char* Body;  // a part of the body, or ""
    };
    const TCase Cases[] = {
        {"GET", "/metrics", 200, "ravelto_test 1\n"},
        {"HEAD", "/metrics", 200, ""},
        {"GET", "/metrics?debug=1", 200, "ravelto_test 1"},
        {"GET", "/", 200, "href=\"/metrics\""},
        {"GET", "/-/healthy", 200, "Healthy"},
        {"GET", "/-/ready", 200, "Ready"},
        {"GET", "/METRICS", 404, "404 page not found"},
        {"GET", "/metrics/", 404, ""},
        {"GET", "/metrics;a", 404, ""},
        {"GET", "/metrics%00.html", 404, ""},
        {"GET", "/../metrics", 404, ""},
        {"GET", "/%00", 404, ""},
        {"GET", "//metrics", 404, ""},
        {"GET", "/metrics%2F", 404, ""},
        {"GET", "http://127.0.0.1/metrics", 404, ""},
        {"GET", "/-/healthy/", 404, ""},
        {"POST", "/metrics", 405, ""},
        {"DELETE", "/", 405, ""},
        {"GET", "/-/reload", 405, ""},
        {"POST", "/-/reload", 403, "Lifecycle API is not enabled"},
        {"PUT", "/-/reload", 403, ""},
    };
    const auto Server = Serve({});
    const uint16_t Port = Server->Ports().at(0);
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::string(Case.Method) + " " + Case.Target);
        const std::string Reply = Exchange(Port, Get(Case.Method, Case.Target));
        EXPECT_EQ(StatusOf(Reply), Case.Status) << Reply;
        EXPECT_NE(Reply.find(Case.Body), std::string::npos) << Reply;
        if (std::string(Case.Method) == "HEAD") {
            EXPECT_EQ(Reply.substr(Reply.find("\r\n\r\n") + 4), "");
        }
    }
    EXPECT_EQ(Served.Reloads, 0);
    EXPECT_NE(Exchange(Port, Get("GET", "/-/reload")).find("Allow: POST, PUT"), std::string::npos);
}

TEST_F(HttpServerTest, LifecycleReloadCallsTheHookAndReadyFollowsTheState) {
    THttpServerOptions Options;
    Options.EnableLifecycle = true;
    Options.TelemetryPath = "/probe";
    const auto Server = Serve(Options);
    const uint16_t Port = Server->Ports().at(0);
    EXPECT_EQ(StatusOf(Exchange(Port, Get("POST", "/-/reload"))), 200);
    EXPECT_EQ(Served.Reloads, 1);
    EXPECT_EQ(StatusOf(Exchange(Port, Get("GET", "/-/reload"))), 405);
    EXPECT_EQ(Served.Reloads, 1);
    Served.ReloadFails = true;
    const std::string Failed = Exchange(Port, Get("POST", "/-/reload"));
    EXPECT_EQ(StatusOf(Failed), 500);
    EXPECT_NE(Failed.find("line 3 is not a target"), std::string::npos) << Failed;
    Served.Ready = false;
    EXPECT_EQ(StatusOf(Exchange(Port, Get("GET", "/-/ready"))), 503);
    EXPECT_EQ(StatusOf(Exchange(Port, Get("GET", "/-/healthy"))), 200);
    // The telemetry path moved: the old one is nothing.
    EXPECT_EQ(StatusOf(Exchange(Port, Get("GET", "/probe"))), 200);
    EXPECT_EQ(StatusOf(Exchange(Port, Get("GET", "/metrics"))), 404);
}

TEST_F(HttpServerTest, EveryPathNeedsTheRightPasswordWhenUsersAreSet) {
    THttpServerOptions Options;
    Options.Config.Users = {{"prometheus", Bcrypt("s3cret")}, {"other", Bcrypt("else")}};
    const auto Server = Serve(Options);
    const uint16_t Port = Server->Ports().at(0);
    struct TCase {
        const char* Name;
        std::string Header;
        int Status;
    };
    const TCase Cases[] = {
        {"no header", "", 401},
        {"right password", BasicAuth("prometheus:s3cret"), 200},
        {"right again, from what was remembered", BasicAuth("prometheus:s3cret"), 200},
        {"wrong password", BasicAuth("prometheus:s3cret!"), 401},
        {"another user's password", BasicAuth("prometheus:else"), 401},
        {"the other user", BasicAuth("other:else"), 200},
        {"unknown user", BasicAuth("nobody:s3cret"), 401},
        {"empty password", BasicAuth("prometheus:"), 401},
        {"no colon", BasicAuth("prometheus"), 401},
        {"password cut at a NUL", BasicAuth(std::string("prometheus:s3cret\0x", 19)), 401},
        {"not base64", "Authorization: Basic !!!!\r\n", 401},
        {"another scheme", "Authorization: Bearer cHJvbWV0aGV1czpzM2NyZXQ=\r\n", 401},
        {"scheme in lower case", "Authorization: basic cHJvbWV0aGV1czpzM2NyZXQ=\r\n", 200},
    };
    for (const char* Path : {"/metrics", "/", "/-/healthy", "/-/ready", "/nothing"}) {
        for (const TCase& Case : Cases) {
            SCOPED_TRACE(std::string(Path) + ": " + Case.Name);
            const std::string Reply = Exchange(Port, Get("GET", Path, Case.Header));
            const int Expected =
                Case.Status == 200 && std::string(Path) == "/nothing" ? 404 : Case.Status;
            EXPECT_EQ(StatusOf(Reply), Expected) << Reply;
            if (Expected == 401) {
                EXPECT_NE(Reply.find("WWW-Authenticate: Basic"), std::string::npos) << Reply;
                EXPECT_EQ(Reply.find("ravelto_test"), std::string::npos) << Reply;
            }
        }
    }
}

// Wrong passwords sent faster than bcrypt checks them: the scrapes of the user
// whose password already passed are answered meanwhile, and the checks waiting
// are bounded.
TEST_F(HttpServerTest, AFloodOfWrongPasswordsLeavesScrapesAnswered) {
    THttpServerOptions Options;
    Options.Config.Users = {{"prometheus", Bcrypt("s3cret", 12)}};  // a few 100 ms a check
    const auto Server = Serve(Options);
    const uint16_t Port = Server->Ports().at(0);
    const std::string Right = BasicAuth("prometheus:s3cret");
    const int First = Connect(Port);
    const std::string Scrape = Get("GET", "/metrics", Right);
    send(First, Scrape.data(), Scrape.size(), MSG_NOSIGNAL);
    EXPECT_EQ(StatusOf(ReadToEnd(First, 10000)), 200);
    close(First);
    std::vector<int> Flood;
    for (int Index = 0; Index < 30; ++Index) {
        const int Fd = Connect(Port);
        ASSERT_GE(Fd, 0);
        const std::string Wrong =
            Get("GET", "/metrics", BasicAuth("prometheus:guess" + std::to_string(Index)));
        send(Fd, Wrong.data(), Wrong.size(), MSG_NOSIGNAL);
        Flood.push_back(Fd);
    }
    for (int Scrape = 0; Scrape < 3; ++Scrape) {
        const std::string Reply = Exchange(Port, Get("GET", "/metrics", Right));
        EXPECT_EQ(StatusOf(Reply), 200) << "scrape " << Scrape << ": " << Reply;
    }
    int Refused = 0, Busy = 0;
    for (const int Fd : Flood) {
        const int Status = StatusOf(ReadToEnd(Fd, 15000));
        Refused += Status == 401;
        Busy += Status == 503;
        close(Fd);
    }
    EXPECT_EQ(Refused + Busy, 30);
    EXPECT_GT(Busy, 0) << "no bound on the checks waiting";
}

// A reload that takes long holds neither the scrapes nor the other paths.
TEST_F(HttpServerTest, AScrapeNeverWaitsForAReload) {
    THttpServerOptions Options;
    Options.EnableLifecycle = true;
    const auto Server = Serve(Options);
    const uint16_t Port = Server->Ports().at(0);
    Served.SlowReload = std::chrono::milliseconds(4000);
    const int Reloading = Connect(Port);
    ASSERT_GE(Reloading, 0);
    const std::string Post = Get("POST", "/-/reload");
    send(Reloading, Post.data(), Post.size(), MSG_NOSIGNAL);
    for (int Scrape = 0; Scrape < 3; ++Scrape) {
        const std::string Reply = Exchange(Port, Get("GET", "/metrics"));
        EXPECT_EQ(StatusOf(Reply), 200) << "scrape " << Scrape << ": " << Reply;
    }
    EXPECT_EQ(StatusOf(ReadToEnd(Reloading, 8000)), 200);
    close(Reloading);
    if (Served.Slow.joinable()) Served.Slow.join();
}

// Wrong passwords from 50 kept-alive connections, sent again as each is
// answered, with nothing remembered yet: a right password is still checked,
// whether the guesses come from another address or from the scraper's own.
TEST_F(HttpServerTest, WrongPasswordsDelayOnlyTheirSenderWithAColdCache) {
    for (const char* From : {"127.0.0.2", "127.0.0.1"}) {
        SCOPED_TRACE(std::string("guesses from ") + From);
        THttpServerOptions Options;
        constexpr int Users = 4;  // one per scrape, so that none is remembered
        for (int User = 0; User < Users; ++User)
            Options.Config.Users["u" + std::to_string(User)] = Bcrypt("s3cret", 8);
        const auto Server = Serve(Options);
        const uint16_t Port = Server->Ports().at(0);
        std::atomic<bool> Done{false};
        std::vector<int> Flood;
        for (int Index = 0; Index < 50; ++Index) {
            const int Fd = ConnectFrom(From, Port);
            ASSERT_GE(Fd, 0);
            Flood.push_back(Fd);
        }
        std::thread Guesses([&] {
            const auto Guess = [](int Index) {
                return "GET /metrics HTTP/1.1\r\nHost: x\r\n" +
                       BasicAuth("u0:guess" + std::to_string(Index)) + "\r\n";
            };
            int Count = 0;
            for (const int Fd : Flood) {
                const std::string First = Guess(++Count);
                send(Fd, First.data(), First.size(), MSG_NOSIGNAL);
            }
            // Bounded: the scrapes end it, or 30 s.
            const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!Done && std::chrono::steady_clock::now() < End) {
                std::vector<pollfd> Waits;
                for (const int Fd : Flood) Waits.push_back({Fd, POLLIN, 0});
                if (poll(Waits.data(), Waits.size(), 100) <= 0) continue;
                for (const pollfd& Wait : Waits) {
                    if (!(Wait.revents & POLLIN)) continue;
                    char Block[4096];
                    if (recv(Wait.fd, Block, sizeof Block, 0) <= 0) continue;
                    const std::string Next = Guess(++Count);
                    send(Wait.fd, Next.data(), Next.size(), MSG_NOSIGNAL);
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int User = 0; User < Users; ++User) {
            // Answered, however slowly a loaded machine checks: how soon is for the bench.
            // From the guesses' own address a connection finds no room while all of
            // that address's half is being answered, and is closed unanswered: the
            // scraper tries again, as at its next interval, within the same 10 s.
            const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            std::string Reply;
            do {
                const int Fd = Connect(Port);
                ASSERT_GE(Fd, 0);
                const std::string Request =
                    Get("GET", "/metrics", BasicAuth("u" + std::to_string(User) + ":s3cret"));
                send(Fd, Request.data(), Request.size(), MSG_NOSIGNAL);
                Reply = ReadToEnd(Fd, 10000);
                close(Fd);
            } while (Reply.empty() && std::string(From) == "127.0.0.1" &&
                     std::chrono::steady_clock::now() < Until);
            EXPECT_EQ(StatusOf(Reply), 200) << "user " << User << ": " << Reply;
        }
        Done = true;
        Guesses.join();
        for (const int Fd : Flood) close(Fd);
    }
}

// TLS is not needed to show it: connections from one address that send
// nothing, reopened as they are closed, take at most half of the table, and
// scrapes from another address are answered meanwhile.
TEST_F(HttpServerTest, SilentConnectionsFromOneAddressLeaveOthersServed) {
    THttpServerOptions Options;
    Options.MaxConnections = 64;
    const auto Server = Serve(Options);
    const uint16_t Port = Server->Ports().at(0);
    std::atomic<bool> Done{false};
    std::thread Silent([&] {
        std::vector<int> Held;
        const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!Done && std::chrono::steady_clock::now() < End) {
            for (int& Fd : Held) {
                pollfd Wait{Fd, POLLIN, 0};
                if (poll(&Wait, 1, 0) > 0) {
                    close(Fd);
                    Fd = ConnectFrom("127.0.0.2", Port);
                }
            }
            while (Held.size() < 400) Held.push_back(ConnectFrom("127.0.0.2", Port));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (const int Fd : Held) close(Fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The scraper holds its connection idle between scrapes, as Prometheus does.
    const int Kept = Connect(Port);
    ASSERT_GE(Kept, 0);
    int Answered = 0;
    for (int Scrape = 0; Scrape < 10; ++Scrape) {
        const std::string Request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
        send(Kept, Request.data(), Request.size(), MSG_NOSIGNAL);
        const std::string Reply = ReadToEnd(Kept, 500);
        Answered += StatusOf(Reply) == 200;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    Done = true;
    Silent.join();
    close(Kept);
    EXPECT_EQ(Answered, 10);
}

TEST(ListenAddress, ParsesTheFormsTheExportersTake) {
    struct TCase {
        const char* Text;
        bool Valid;
        const char* Host;
        uint16_t Port;
    };
    const TCase Cases[] = {
        {":10190", true, "", 10190},
        {"0.0.0.0:9", true, "0.0.0.0", 9},
        {"127.0.0.1:65535", true, "127.0.0.1", 65535},
        {"[::]:10190", true, "::", 10190},
        {"[::1]:80", true, "::1", 80},
        {"[fe80::1%lo]:80", true, "fe80::1%lo", 80},
        {"127.0.0.1", false, "", 0},
        {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {"127.0.0.1:8x", false, "", 0},
        {"::1:80", false, "", 0},
        {"[::1:80", false, "", 0},
        {"[]:80", false, "", 0},
        {"[127.0.0.1]:80", false, "", 0},
        {"localhost:80", false, "", 0},
        {"1.2.3:80", false, "", 0},
        {"", false, "", 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        std::string Error;
        const auto Parsed = ParseListenAddress(Case.Text, Error);
        ASSERT_EQ(Parsed.has_value(), Case.Valid) << Error;
        if (!Case.Valid) {
            EXPECT_NE(Error.find(Case.Text), std::string::npos) << Error;
            continue;
        }
        EXPECT_EQ(Parsed->Host, Case.Host);
        EXPECT_EQ(Parsed->Port, Case.Port);
    }
}

TEST_F(HttpServerTest, ServesEveryListenAddressBothFamilies) {
    THttpServerOptions Options;
    Options.Listen = {{"127.0.0.1", 0}, {"::1", 0}};
    const auto Server = Serve(Options);
    const auto Ports = Server->Ports();
    ASSERT_EQ(Ports.size(), 2u);
    EXPECT_EQ(Server->Addresses().at(0), "127.0.0.1:" + std::to_string(Ports[0]));
    EXPECT_EQ(Server->Addresses().at(1), "[::1]:" + std::to_string(Ports[1]));
    EXPECT_EQ(StatusOf(Exchange(Ports[0], Get("GET", "/metrics"))), 200);
    EXPECT_EQ(StatusOf(Exchange(Ports[1], Get("GET", "/metrics"), true)), 200);
}

TEST_F(HttpServerTest, EveryInterfaceTakesBothFamilies) {
    THttpServerOptions Options;
    Options.Listen = {{"", 0}};
    const auto Server = Serve(Options);
    const uint16_t Port = Server->Ports().at(0);
    EXPECT_EQ(StatusOf(Exchange(Port, Get("GET", "/-/healthy"))), 200);
    EXPECT_EQ(StatusOf(Exchange(Port, Get("GET", "/-/healthy"), true)), 200);
}

TEST_F(HttpServerTest, HeldAddressIsOneLine) {
    const auto First = Serve({});
    THttpServerOptions Options;
    Options.Listen = {{"127.0.0.1", First->Ports().at(0)}};
    THttpServer Second(Options, {});
    std::string Error;
    EXPECT_FALSE(Second.Open(Error));
    EXPECT_NE(Error.find("cannot listen on 127.0.0.1:" + std::to_string(First->Ports().at(0))),
              std::string::npos)
        << Error;
    EXPECT_EQ(Error.find('\n'), std::string::npos);
}

// Clients that open connections and send part of a request, or nothing, and
// keep them: a scrape is still answered, whether they are fewer than the
// connection limit or many more.
TEST_F(HttpServerTest, HeldConnectionsLeaveScrapesAnswered) {
    struct TCase {
        const char* Name;
        int Held;
        const char* Sent;  // what each held connection sends, then nothing more
    };
    const TCase Cases[] = {
        {"40 half-requests", 40, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "},
        {"200 half-requests, above the limit", 200, "GET /metrics HTTP/1.1\r\nHo"},
        {"200 silent connections", 200, ""},
        {"100 kept-alive after one answer", 100,
         "GET /-/healthy HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        THttpServerOptions Options;
        Options.MaxConnections = 64;
        const auto Server = Serve(Options);
        const uint16_t Port = Server->Ports().at(0);
        std::vector<int> Held;
        for (int Index = 0; Index < Case.Held; ++Index) {
            const int Fd = Connect(Port);
            ASSERT_GE(Fd, 0);
            send(Fd, Case.Sent, std::strlen(Case.Sent), MSG_NOSIGNAL);
            Held.push_back(Fd);
        }
        // Each scrape gets ClientWaitMs (2 s) for its whole answer.
        for (int Scrape = 0; Scrape < 3; ++Scrape) {
            const std::string Reply = Exchange(Port, Get("GET", "/metrics"));
            EXPECT_EQ(StatusOf(Reply), 200) << "scrape " << Scrape << ": " << Reply;
            EXPECT_NE(Reply.find("ravelto_test 1"), std::string::npos);
        }
        for (const int Fd : Held) close(Fd);
    }
}

// A request that does not come whole within the request timeout loses its
// connection; a kept-alive one that stays idle longer than the idle timeout too.
TEST_F(HttpServerTest, DeadlinesCloseSlowAndIdleConnections) {
    THttpServerOptions Options;
    Options.RequestTimeout = std::chrono::milliseconds(300);
    Options.IdleTimeout = std::chrono::milliseconds(600);
    const auto Server = Serve(Options);
    const uint16_t Port = Server->Ports().at(0);
    struct TCase {
        const char* Name;
        std::vector<std::string> Pieces;  // sent 100 ms apart
        int Answers;
    };
    const TCase Cases[] = {
        {"nothing sent", {}, 0},
        {"a byte every 100 ms", {"G", "E", "T", " ", "/", "m", "e", "t", "r", "i", "c", "s"}, 0},
        {"one answer, then idle", {"GET /-/healthy HTTP/1.1\r\nHost: x\r\n\r\n"}, 1},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const int Fd = Connect(Port);
        ASSERT_GE(Fd, 0);
        std::string Got;
        bool Closed = false;
        for (const std::string& Piece : Case.Pieces) {
            if (Closed) break;
            send(Fd, Piece.data(), Piece.size(), MSG_NOSIGNAL);
            Got += ReadToEnd(Fd, 100, &Closed);
        }
        // The server closes it long before 3 s without a byte.
        if (!Closed) Got += ReadToEnd(Fd, 3000, &Closed);
        close(Fd);
        int Answers = 0;
        for (size_t At = Got.find("HTTP/1.1 200"); At != std::string::npos;
             At = Got.find("HTTP/1.1 200", At + 1))
            ++Answers;
        EXPECT_EQ(Answers, Case.Answers) << Got;
        EXPECT_TRUE(Closed) << "the server kept the connection";
    }
}

// Every part of a request counts against a limit from its first byte, before
// a password is asked for: what is over one, or malformed, is answered and
// the connection closed, however much more the client would send.
TEST_F(HttpServerTest, RequestsOverALimitOrMalformedAreRefusedAndClosed) {
    const std::string Chunked = "Transfer-Encoding: chunked\r\n";
    const std::string Long(20 * 1024, 'e');
    struct TCase {
        const char* Name;
        std::string Request;
        int Status;
    };
    const TCase Cases[] = {
        {"endless chunk extension", Get("POST", "/-/reload", Chunked) + "1;" + Long, 400},
        {"leading zeros in a chunk size", Get("GET", "/metrics", Chunked) + std::string(20000, '0'),
         400},
        {"endless trailer", Get("GET", "/metrics", Chunked) + "0\r\nX-T: " + Long, 400},
        {"fields over the limit", Get("GET", "/metrics", "X-Long: " + Long + "\r\n"), 431},
        {"a body where none is taken", Get("GET", "/metrics", "Content-Length: 5\r\n") + "abcde",
         413},
        {"a chunk where none is taken", Get("POST", "/-/reload", Chunked) + "1\r\na\r\n0\r\n\r\n",
         413},
        {"chunked, then nothing", Get("GET", "/metrics", Chunked) + "0\r\n\r\n", 200},
        {"chunked not last", Get("GET", "/metrics", "Transfer-Encoding: chunked, gzip\r\n"), 400},
        {"chunked twice", Get("GET", "/metrics", "Transfer-Encoding: chunked, chunked\r\n"), 400},
        {"an unknown coding", Get("GET", "/metrics", "Transfer-Encoding: xchunked\r\n"), 501},
        {"a coding not taken", Get("GET", "/metrics", "Transfer-Encoding: gzip, chunked\r\n"), 501},
        {"both lengths", Get("GET", "/metrics", Chunked + "Content-Length: 0\r\n") + "0\r\n\r\n",
         400},
        {"HTTP/1.1 without Host", "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
        {"two Host fields", Get("GET", "/metrics", "Host: other\r\n"), 400},
        {"HTTP/1.0 without Host", "GET /metrics HTTP/1.0\r\n\r\n", 200},
        {"not HTTP", "HELLO\r\n\r\n", 400},
    };
    for (const bool Users : {false, true}) {
        THttpServerOptions Options;
        if (Users) Options.Config.Users = {{"prometheus", Bcrypt("s3cret")}};
        const auto Server = Serve(Options);
        const uint16_t Port = Server->Ports().at(0);
        for (const TCase& Case : Cases) {
            SCOPED_TRACE(std::string(Case.Name) + (Users ? ", with users" : ""));
            const int Fd = Connect(Port);
            ASSERT_GE(Fd, 0);
            send(Fd, Case.Request.data(), Case.Request.size(), MSG_NOSIGNAL);
            bool Closed = false;
            const std::string Reply = ReadToEnd(Fd, ClientWaitMs, &Closed);
            close(Fd);
            // Without a password only the well-formed one is asked for it.
            const int Expected = Users && Case.Status == 200 ? 401 : Case.Status;
            EXPECT_EQ(StatusOf(Reply), Expected) << Reply.substr(0, 200);
            if (Expected != 200 && Expected != 401) {
                EXPECT_TRUE(Closed);
            }
        }
    }
    EXPECT_EQ(Served.Reloads, 0);
}

}  // namespace
}  // namespace ravelto

// SPDX-License-Identifier: MIT
#include "HttpServer.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <thread>

namespace ravelto {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TClock = std::chrono::steady_clock;
using TDigest = std::array<unsigned char, 32>;

// Serves the metrics, a landing page and a few control paths over HTTP or HTTPS. One loop thread
// owns the connections and their state; a session reads a request, Decide checks the password,
// Route picks the answer, and the session writes it and waits for the next request. Slow work
// leaves the loop: rendering and reloading run on one worker thread, bcrypt on another, and both
// post their results back. Open has to succeed before Start, and Stop closes everything and joins
// the threads.
constexpr size_t TrimAfterBytes = 1 << 20;
constexpr size_t HeaderLimit = 8 * 1024;
constexpr size_t BodyLimit = 4 * 1024;
constexpr size_t MostPendingChecks = 8;

// Idle: waiting for a request's first byte. Reading: a request begun, not all
// there. Answering: read, its answer being made or written.
enum class TPhase { Idle, Reading, Answering };

// What Route decides, apart from any connection. The body is shared rather than copied, so a large
// exposition goes to the socket from the buffer it was rendered into.
struct TAnswer {
    http::status Status = http::status::ok;
    std::string ContentType = "text/plain; charset=utf-8";
    std::shared_ptr<const std::string> Body;
    std::string Allow;
    bool Authenticate = false;
};

TAnswer Plain(http::status Status, std::string Text) {
    TAnswer Answer;
    Answer.Status = Status;
    Answer.Body = std::make_shared<const std::string>(std::move(Text));
    return Answer;
}

// Each character adds six bits, and a byte is taken as soon as eight are there. For "YTpi", Y is
// 24 and T is 19, so Bits is 1555 with Count 12; shifted right by the 4 bits left over, that is
// 97, the letter a. The whole text gives "a:b".
std::optional<std::string> Base64Decoded(beast::string_view Text) {
    std::string Out;
    uint32_t Bits = 0;
    int Count = 0;
    size_t Index = 0;
    for (; Index < Text.size() && Text[Index] != '='; ++Index) {
        const char C = Text[Index];
        int Value = -1;
        if (C >= 'A' && C <= 'Z') Value = C - 'A';
        if (C >= 'a' && C <= 'z') Value = C - 'a' + 26;
        if (C >= '0' && C <= '9') Value = C - '0' + 52;
        if (C == '+') Value = 62;
        if (C == '/') Value = 63;
        if (Value < 0) return std::nullopt;
        Bits = (Bits << 6) | static_cast<uint32_t>(Value);
        if ((Count += 6) >= 8) {
            // Count now says how many low bits of Bits still wait for the next character. Older
            // bits above them are shifted out or masked off, so Bits needs no clearing.
            Count -= 8;
            Out += static_cast<char>((Bits >> Count) & 0xff);
        }
    }
    // After the first "=" only more of them may follow. Their number is not checked, and bits left
    // over that make no full byte are dropped.
    for (; Index < Text.size(); ++Index)
        if (Text[Index] != '=') return std::nullopt;
    return Out;
}

TDigest Sha256(const std::string& Text) {
    TDigest Digest{};
    unsigned int Size = 0;
    EVP_Digest(Text.data(), Text.size(), Digest.data(), &Size, EVP_sha256(), nullptr);
    return Digest;
}

std::string Formatted(const tcp::endpoint& Endpoint) {
    const std::string Address = Endpoint.address().to_string();
    return (Endpoint.address().is_v6() ? "[" + Address + "]" : Address) + ":" +
           std::to_string(Endpoint.port());
}

std::string Formatted(const TListenAddress& Address) {
    const bool V6 = Address.Host.find(':') != std::string::npos;
    return (V6 ? "[" + Address.Host + "]" : Address.Host) + ":" + std::to_string(Address.Port);
}

class TConnection;

// What the connections share: the loop, the worker, the settings, the list.
struct TServerCore {
    TServerCore(THttpServerOptions Options, TWebHandlers Handlers)
        : Options(std::move(Options)), Handlers(std::move(Handlers)) {}

    // Done is called on the loop thread, either before Decide returns or later from a posted
    // handler. Callers have to be ready for both.
    void Decide(const http::request<http::string_body>& Request, std::function<void(TAnswer)> Done);
    void Route(http::verb Method, const std::string& Path, std::function<void(TAnswer)> Done);
    std::shared_ptr<const std::string> RenderExposition();  // on the worker
    bool EvictOne();
    void Accept(tcp::acceptor& Acceptor);
    void Begin(tcp::socket Socket);

    THttpServerOptions Options;
    TWebHandlers Handlers;
    // Before the loop: connections the loop's handlers hold leave this list
    // when they go, at the loop's end at the latest.
    std::list<TConnection*> Connections;
    std::optional<asio::ssl::context> Ssl;
    // One thread runs the loop, so state touched only by its handlers needs no lock. The pools
    // hand results back with asio::post instead of touching that state themselves.
    asio::io_context Io{1};
    // With a single thread, renders and reloads run one after the other, so Handlers.Metrics and
    // Handlers.Reload never overlap each other here.
    asio::thread_pool Worker{1};
    asio::thread_pool Passwords{1};
    size_t PendingChecks = 0;  // loop thread only
    // Held by pointer because the accept handlers keep references to the acceptors, which must not
    // move when the vector grows.
    std::vector<std::unique_ptr<tcp::acceptor>> Acceptors;
    std::thread Thread;
    bool Running = false;
    // The password each user last passed with, as a digest: bcrypt is slow by
    // design, and Prometheus sends the same one every scrape. Loop thread only.
    std::map<std::string, TDigest> Passed;
    std::string UnknownUserHash;  // hashed against, so a wrong name costs as a wrong password
    std::shared_ptr<std::string> Exposition;  // worker thread only
};

// The part of a session that does not depend on the stream type, so that plain and TLS connections
// share one list. Each enters it on construction and leaves on Close or destruction, whichever
// comes first; the list's size is thus the number of open connections.
class TConnection {
  public:
    explicit TConnection(TServerCore& Core) : FCore(Core) {
        Place = Core.Connections.insert(Core.Connections.end(), this);
    }
    virtual ~TConnection() { Leave(); }
    virtual void Close() = 0;

    TPhase Phase = TPhase::Idle;
    // When the present wait began. EvictOne compares it to find the oldest connection of a phase.
    TClock::time_point Since = TClock::now();

  protected:
    void Leave() {
        // Close leaves the list and the destructor calls this again, when Place is no longer
        // valid. The flag makes the second call do nothing.
        if (!FListed) return;
        FCore.Connections.erase(Place);
        FListed = false;
    }
    TServerCore& FCore;

  private:
    // A list iterator stays valid while other connections come and go, so leaving needs no search.
    std::list<TConnection*>::iterator Place;
    bool FListed = true;
};

// One client's connection from handshake to close. Nothing else owns it: each pending operation
// holds a shared pointer, Self, and the session is destroyed when the last of them is gone.
// Requests are taken strictly one at a time, so a single parser, response and timer are enough.
template <class TStream>
class TSession final : public TConnection, public std::enable_shared_from_this<TSession<TStream>> {
    static constexpr bool IsTls = !std::is_same_v<TStream, tcp::socket>;

  public:
    TSession(TServerCore& Core, TStream Stream)
        : TConnection(Core), FStream(std::move(Stream)), FTimer(Core.Io) {}

    void Run() {
        if constexpr (IsTls) {
            // A handshake counts as Reading under the request deadline, so a client that connects
            // and never completes it is cut off and can be evicted.
            Phase = TPhase::Reading;
            Arm(FCore.Options.RequestTimeout);
            FStream.async_handshake(asio::ssl::stream_base::server,
                                    [Self = this->shared_from_this()](beast::error_code Error) {
                                        if (Error) return Self->Close();
                                        Self->WaitForRequest(true);
                                    });
        } else {
            WaitForRequest(true);
        }
    }

    void Close() override {
        // Several handlers may find the same connection failed, and eviction or Stop may have
        // closed it already; only the first call acts. Closing the socket makes pending operations
        // finish with an error, which releases their hold on the session.
        if (FClosed) return;
        FClosed = true;
        ++FGeneration;
        FTimer.cancel();
        beast::error_code Ignored;
        beast::get_lowest_layer(FStream).close(Ignored);
        Leave();
    }

  private:
    // The one deadline of the phase: when it passes, the connection goes.
    void Arm(std::chrono::milliseconds After) {
        // Setting a new time cancels the earlier wait, but an expiry already queued would still
        // arrive without an error. The generation number tells it apart: a handler that carries an
        // older number does nothing, so it cannot close the connection in its next phase.
        const uint64_t Generation = ++FGeneration;
        FTimer.expires_after(After);
        FTimer.async_wait([Self = this->shared_from_this(), Generation](beast::error_code Error) {
            if (!Error && Generation == Self->FGeneration) Self->Close();
        });
    }

    void WaitForRequest(bool First) {
        // A request parser serves one message only, so each request gets a new one, and the limits
        // have to be set on it again.
        FParser.emplace();
        FParser->header_limit(HeaderLimit);
        FParser->body_limit(BodyLimit);
        // The last read may have brought in the start of the next request. Waiting for the socket
        // then could wait for bytes that are already here.
        if (FBuffer.size() > 0) return ReadRequest();
        Phase = TPhase::Idle;
        Since = TClock::now();
        // A new connection has no more time to begin than to finish a request.
        Arm(First ? FCore.Options.RequestTimeout : FCore.Options.IdleTimeout);
        // The first bytes are read apart from the parser so that the session can tell waiting from
        // reading: when they come, ReadRequest changes the phase and starts the request deadline
        // anew.
        FStream.async_read_some(
            FBuffer.prepare(HeaderLimit),
            [Self = this->shared_from_this()](beast::error_code Error, size_t Got) {
                if (Error || Self->FClosed) return Self->Close();
                Self->FBuffer.commit(Got);
                Self->ReadRequest();
            });
    }

    void ReadRequest() {
        Phase = TPhase::Reading;
        Since = TClock::now();
        Arm(FCore.Options.RequestTimeout);
        // The parser takes what is in FBuffer before it reads more from the stream. Any error,
        // including a header or body over its limit, closes the connection without an answer.
        http::async_read(FStream, FBuffer, *FParser,
                         [Self = this->shared_from_this()](beast::error_code Error, size_t) {
                             if (Error || Self->FClosed) return Self->Close();
                             Self->Answer();
                         });
    }

    void Answer() {
        Phase = TPhase::Answering;
        // The new generation also disarms an expiry that is already queued, which cancel alone
        // does not call back.
        ++FGeneration;  // no deadline while the answer is made
        FTimer.cancel();
        // The request is passed by reference and lives in FParser. It stays valid until the answer
        // is written, since only WaitForRequest replaces the parser.
        FCore.Decide(FParser->get(), [Self = this->shared_from_this()](TAnswer Answer) {
            Self->Write(std::move(Answer));
        });
    }

    void Write(TAnswer Answer) {
        // The answer may come from a worker long after Stop or an error closed the connection; it
        // is then dropped.
        if (FClosed) return;
        const auto& Request = FParser->get();
        FKeepAlive = Request.keep_alive();
        // The response holds only a view of the text, so FBody has to keep the text alive until
        // the write is done.
        FBody = Answer.Body ? Answer.Body : std::make_shared<const std::string>();
        FResponse.emplace(Answer.Status, Request.version());
        FResponse->set(http::field::content_type, Answer.ContentType);
        if (!Answer.Allow.empty()) FResponse->set(http::field::allow, Answer.Allow);
        if (Answer.Authenticate)
            FResponse->set(http::field::www_authenticate, "Basic realm=\"ravelto-exporter\"");
        FResponse->body() = {FBody->data(), FBody->size()};
        FResponse->keep_alive(FKeepAlive);
        FResponse->prepare_payload();
        // A HEAD answer carries the Content-Length of the GET answer but no body. The body is
        // therefore emptied only after prepare_payload has taken its size.
        if (Request.method() == http::verb::head) FResponse->body() = {};
        Arm(FCore.Options.WriteTimeout);
        http::async_write(FStream, *FResponse,
                          [Self = this->shared_from_this()](beast::error_code Error, size_t) {
                              // The view goes before the text it points to. Letting go of FBody
                              // here, and not at the next request, allows RenderExposition to use
                              // its buffer again while the connection sits idle.
                              Self->FResponse.reset();
                              Self->FBody.reset();
                              if (Error || Self->FClosed) return Self->Close();
                              if (!Self->FKeepAlive) return Self->Finish();
                              Self->WaitForRequest(false);
                          });
    }

    // The last answer written: TLS says so before the socket closes, so that
    // a client reading to the end sees an orderly end.
    void Finish() {
        if constexpr (IsTls) {
            // A client that does not reply to the TLS shutdown is waited for one second at most,
            // then the timer closes the connection.
            Arm(std::chrono::milliseconds(1000));
            FStream.async_shutdown(
                [Self = this->shared_from_this()](beast::error_code) { Self->Close(); });
        } else {
            beast::error_code Ignored;
            FStream.shutdown(tcp::socket::shutdown_send, Ignored);
            Close();
        }
    }

    TStream FStream;
    asio::steady_timer FTimer;
    uint64_t FGeneration = 0;
    bool FClosed = false;
    bool FKeepAlive = false;
    beast::flat_buffer FBuffer;
    std::optional<http::request_parser<http::string_body>> FParser;
    std::optional<http::response<http::span_body<const char>>> FResponse;
    std::shared_ptr<const std::string> FBody;
};

void TServerCore::Decide(const http::request<http::string_body>& Request,
                         std::function<void(TAnswer)> Done) {
    const std::string Target(Request.target());
    // The query is cut off for the comparison in Route: "/metrics?x=1" is served as "/metrics".
    // With no "?", find gives npos and the whole target stays.
    const std::string Path = Target.substr(0, Target.find('?'));
    const http::verb Method = Request.method();
    // Past this line a password is needed for every path, the health and readiness ones included.
    // Route is reached only with no users set, a remembered password or a fresh match.
    if (Options.Config.Users.empty()) return Route(Method, Path, std::move(Done));

    const auto Refuse = [](std::function<void(TAnswer)>& Done) {
        TAnswer Answer = Plain(http::status::unauthorized, "Unauthorized\n");
        Answer.Authenticate = true;
        Done(std::move(Answer));
    };
    const beast::string_view Header = Request[http::field::authorization];
    std::optional<std::string> Pair;
    // The scheme's name is compared without regard to case, the blank included. A missing header,
    // another scheme, undecodable text and a pair without a colon all end in the same 401.
    if (Header.size() > 6 && beast::iequals(Header.substr(0, 6), "Basic "))
        Pair = Base64Decoded(Header.substr(6));
    const size_t Colon = Pair ? Pair->find(':') : std::string::npos;
    if (Colon == std::string::npos) return Refuse(Done);
    // The first colon divides the pair, so a password may contain colons and a user name may not.
    std::string User = Pair->substr(0, Colon);
    std::string Password = Pair->substr(Colon + 1);
    // The zero byte keeps the two parts distinct: user "ab" with password "c" does not give the
    // same input as user "a" with password "bc".
    const TDigest Digest = Sha256(User + '\0' + Password);
    if (const auto Known = Passed.find(User);
        Known != Passed.end() && CRYPTO_memcmp(Known->second.data(), Digest.data(), 32) == 0)
        return Route(Method, Path, std::move(Done));

    // bcrypt has a thread of its own, so that a flood of wrong passwords never
    // queues a scrape behind it; and a bound, so that it cannot queue without end.
    if (PendingChecks >= MostPendingChecks)
        return Done(Plain(http::status::service_unavailable, "Too many password checks\n"));
    // Counts checks waiting as well as the one running. It goes up here and down in the handler
    // posted back, both on the loop thread, so the ninth check at a time gets a 503.
    ++PendingChecks;
    const auto Hash = Options.Config.Users.find(User);
    const bool KnownUser = Hash != Options.Config.Users.end();
    asio::post(Passwords, [this, KnownUser, Hash = KnownUser ? Hash->second : UnknownUserHash,
                           User = std::move(User), Password = std::move(Password), Digest, Method,
                           Path, Done = std::move(Done), Refuse]() mutable {
        // BcryptMatches stands first so that it also runs for an unknown name. With the operands
        // swapped, && would skip it and the quicker answer would tell which names exist.
        const bool Matches = BcryptMatches(Password, Hash) && KnownUser;
        asio::post(Io, [this, Matches, User = std::move(User), Digest, Method, Path,
                        Done = std::move(Done), Refuse]() mutable {
            --PendingChecks;
            if (!Matches) return Refuse(Done);
            // Only configured users who passed get here, so the map holds at most one entry for
            // each of them.
            Passed[User] = Digest;
            Route(Method, Path, std::move(Done));
        });
    });
}

void TServerCore::Route(http::verb Method, const std::string& Path,
                        std::function<void(TAnswer)> Done) {
    // HEAD takes the same way as GET; Write leaves out the body.
    const bool Get = Method == http::verb::get || Method == http::verb::head;
    const auto NotAllowed = [&Done](const char* Allow) {
        TAnswer Answer = Plain(http::status::method_not_allowed, "Method Not Allowed\n");
        Answer.Allow = Allow;
        Done(std::move(Answer));
    };
    if (Path == Options.TelemetryPath) {
        if (!Get) return NotAllowed("GET, HEAD");
        // Rendering may take a while with many targets, so it runs on the worker and only the
        // finished answer returns to the loop. Done moves along with it, as it leads to the
        // session, which belongs to the loop thread.
        asio::post(Worker, [this, Done = std::move(Done)]() mutable {
            TAnswer Answer;
            Answer.ContentType = "text/plain; version=0.0.4; charset=utf-8";
            Answer.Body = RenderExposition();
            asio::post(Io, [Answer = std::move(Answer), Done = std::move(Done)]() mutable {
                Done(std::move(Answer));
            });
        });
        return;
    }
    if (Path == "/") {
        if (!Get) return NotAllowed("GET, HEAD");
        TAnswer Answer = Plain(http::status::ok, Options.LandingPage);
        Answer.ContentType = "text/html; charset=utf-8";
        return Done(std::move(Answer));
    }
    if (Path == "/-/healthy") {
        if (!Get) return NotAllowed("GET, HEAD");
        // An unset handler counts as healthy, and the same holds for Ready below. Both are called
        // on the loop thread, so a slow one would hold up every connection.
        if (Handlers.Healthy && !Handlers.Healthy())
            return Done(Plain(http::status::service_unavailable, "Service Unavailable\n"));
        return Done(Plain(http::status::ok, "Ravelto exporter is Healthy.\n"));
    }
    if (Path == "/-/ready") {
        if (!Get) return NotAllowed("GET, HEAD");
        if (Handlers.Ready && !Handlers.Ready())
            return Done(Plain(http::status::service_unavailable, "Service Unavailable\n"));
        return Done(Plain(http::status::ok, "Ravelto exporter is Ready.\n"));
    }
    if (Path == "/-/reload") {
        // As Prometheus has it: POST or PUT, and only when asked for at start.
        if (Method != http::verb::post && Method != http::verb::put) return NotAllowed("POST, PUT");
        // The method is tested first, so a GET gets a 405 whether or not reloading is enabled, and
        // a POST gets a 403 when it is not.
        if (!Options.EnableLifecycle || !Handlers.Reload)
            return Done(Plain(http::status::forbidden, "Lifecycle API is not enabled.\n"));
        // Runs on the worker that renders, so a scrape asked for during a reload waits until it is
        // done. The client hears only then whether it worked, with the reason if it did not.
        asio::post(Worker, [this, Done = std::move(Done)]() mutable {
            std::string Error;
            TAnswer Answer = Handlers.Reload(Error)
                                 ? Plain(http::status::ok, "")
                                 : Plain(http::status::internal_server_error,
                                         "failed to reload config: " + Error + "\n");
            asio::post(Io, [Answer = std::move(Answer), Done = std::move(Done)]() mutable {
                Done(std::move(Answer));
            });
        });
        return;
    }
    Done(Plain(http::status::not_found, "404 page not found\n"));
}

std::shared_ptr<std::string> NewBuffer(size_t Capacity) {
    // A buffer made because the last one is still being sent starts at that one's capacity, so it
    // need not grow step by step to a size already known.
    auto Buffer = std::make_shared<std::string>();
    Buffer->reserve(Capacity);
    return Buffer;
}

std::shared_ptr<const std::string> TServerCore::RenderExposition() {
    // One buffer, kept: only the worker hands out copies of it, so when it holds
    // the only one, no write is reading it. A scrape still being written to a
    // slow client gets a buffer of its own.
    if (!Exposition || Exposition.use_count() > 1)
        Exposition = NewBuffer(Exposition ? Exposition->capacity() : 0);
    else
        Exposition->clear();
    // The handler appends to the buffer, which is empty at this point but keeps its capacity from
    // earlier scrapes.
    if (Handlers.Metrics) Handlers.Metrics(*Exposition);
    // The collected families are gone by now; what malloc kept of them goes
    // back to the system instead of staying resident until the next scrape.
    if (Exposition->size() > TrimAfterBytes) malloc_trim(0);
    return Exposition;
}

bool TServerCore::EvictOne() {
    // Idle connections go first, since closing one loses no request; one still sending its request
    // goes only if none is idle. Within a phase the longest wait loses. If all are being answered,
    // the result is false and the newcomer is turned away.
    for (const TPhase Phase : {TPhase::Idle, TPhase::Reading}) {
        TConnection* Oldest = nullptr;
        for (TConnection* Connection : Connections)
            if (Connection->Phase == Phase &&
                (Oldest == nullptr || Connection->Since < Oldest->Since))
                Oldest = Connection;
        if (Oldest != nullptr) {
            // Close takes the connection out of the list, which is why it is called after the loop
            // over the list and not inside it.
            Oldest->Close();
            return true;
        }
    }
    return false;
}

void TServerCore::Accept(tcp::acceptor& Acceptor) {
    Acceptor.async_accept(Io, [this, &Acceptor](beast::error_code Error, tcp::socket Socket) {
        // Stop closes the acceptors, which completes this wait as aborted. Returning without a new
        // Accept ends the chain.
        if (!Running || Error == asio::error::operation_aborted) return;
        if (Error) {
            // Out of descriptors, most likely: try again shortly instead of spinning.
            auto Pause = std::make_shared<asio::steady_timer>(Io, std::chrono::milliseconds(100));
            Pause->async_wait([this, &Acceptor, Pause](beast::error_code) {
                if (Running) Accept(Acceptor);
            });
            return;
        }
        // EvictOne runs only when the limit is reached. If it finds nothing to close, Socket is
        // never moved from and closes when the handler ends, so the client sees its connection
        // dropped.
        if (Connections.size() < Options.MaxConnections || EvictOne()) Begin(std::move(Socket));
        Accept(Acceptor);
    });
}

void TServerCore::Begin(tcp::socket Socket) {
    beast::error_code Ignored;
    // Sends small answers at once instead of holding them back for an acknowledgement. A failure
    // costs only speed and is ignored.
    Socket.set_option(tcp::no_delay(true), Ignored);
    // Either branch lets its own pointer go right after Run; the operations that Run has started
    // keep the session alive.
    if (Ssl) {
        std::make_shared<TSession<asio::ssl::stream<tcp::socket>>>(
            *this, asio::ssl::stream<tcp::socket>(std::move(Socket), *Ssl))
            ->Run();
    } else {
        std::make_shared<TSession<tcp::socket>>(*this, std::move(Socket))->Run();
    }
}

// Accepts whatever certificate the client sends: the modes that ask for one
// without checking it.
int AcceptAnyCertificate(int, X509_STORE_CTX*) {
    // OpenSSL passes its own verdict as the first argument, and returning 1 overrides a failed
    // one, so the handshake goes on.
    return 1;
}

bool LoadTls(asio::ssl::context& Context, const TTlsConfig& Tls, std::string& Error) {
    SSL_CTX* Native = Context.native_handle();
    Context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_compression |
                        asio::ssl::context::single_dh_use);
    // Version 0 stands for not set: the lower limit is then TLS 1.2, and no upper limit is
    // applied.
    SSL_CTX_set_min_proto_version(Native, Tls.MinVersion != 0 ? Tls.MinVersion : TLS1_2_VERSION);
    if (Tls.MaxVersion != 0) SSL_CTX_set_max_proto_version(Native, Tls.MaxVersion);
    if (Tls.PreferServerCipherSuites) SSL_CTX_set_options(Native, SSL_OP_CIPHER_SERVER_PREFERENCE);
    // A file that is not there says so in the system's words, not OpenSSL's.
    for (const auto& [Key, Path] : {std::pair{"cert_file", &Tls.CertFile},
                                    {"key_file", &Tls.KeyFile},
                                    {"client_ca_file", &Tls.ClientCaFile}})
        if (!Path->empty() && access(Path->c_str(), R_OK) != 0) {
            Error = std::string("cannot read ") + Key + " " + *Path + ": " + std::strerror(errno);
            return false;
        }
    beast::error_code Failed;
    if (Context.use_certificate_chain_file(Tls.CertFile, Failed)) {
        Error = "cannot load cert_file " + Tls.CertFile + ": " + Failed.message();
        return false;
    }
    // The key is checked against the certificate, so the certificate has to be loaded first. If
    // the file loads but does not match, Failed is empty and the message says so in words of its
    // own.
    if (Context.use_private_key_file(Tls.KeyFile, asio::ssl::context::pem, Failed) ||
        SSL_CTX_check_private_key(Native) != 1) {
        Error = "cannot load key_file " + Tls.KeyFile + ": " +
                (Failed ? Failed.message() : "it does not match cert_file");
        return false;
    }
    if (!Tls.ClientCaFile.empty()) {
        // The file serves twice: load_verify_file takes its certificates as trust anchors, while
        // the names from it are sent to clients to help them choose a certificate.
        STACK_OF(X509_NAME)* Names = SSL_load_client_CA_file(Tls.ClientCaFile.c_str());
        if (Context.load_verify_file(Tls.ClientCaFile, Failed) || Names == nullptr) {
            Error = "cannot load client_ca_file " + Tls.ClientCaFile + ": " +
                    (Failed ? Failed.message() : "no certificate in it");
            if (Names != nullptr) sk_X509_NAME_pop_free(Names, X509_NAME_free);
            return false;
        }
        // The context takes ownership of the names here, so only the error branch above frees
        // them.
        SSL_CTX_set_client_CA_list(Native, Names);
    }
    // Two choices make up the modes: whether a client without a certificate is refused
    // (FAIL_IF_NO_PEER_CERT), and whether one that is sent is verified (no callback) or merely
    // taken (AcceptAnyCertificate).
    switch (Tls.ClientAuth) {
        case TClientAuth::NoClientCert:
            SSL_CTX_set_verify(Native, SSL_VERIFY_NONE, nullptr);
            break;
        case TClientAuth::RequestClientCert:
            SSL_CTX_set_verify(Native, SSL_VERIFY_PEER, AcceptAnyCertificate);
            break;
        case TClientAuth::RequireAnyClientCert:
            SSL_CTX_set_verify(Native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                               AcceptAnyCertificate);
            break;
        case TClientAuth::VerifyClientCertIfGiven:
            SSL_CTX_set_verify(Native, SSL_VERIFY_PEER, nullptr);
            break;
        case TClientAuth::RequireAndVerifyClientCert:
            SSL_CTX_set_verify(Native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
            break;
    }
    return true;
}

}  // namespace

std::optional<TListenAddress> ParseListenAddress(const std::string& Text, std::string& Error) {
    const auto Refuse = [&]() -> std::optional<TListenAddress> {
        Error = "listen address \"" + Text +
                "\" is not [HOST]:PORT with an IP address (IPv6 in brackets) and a port from 1 "
                "to 65535";
        return std::nullopt;
    };
    // The last colon starts the port, so "[::1]:10190" splits after the bracket. In "::1:10190"
    // the host comes out as "::1", which has no brackets and is refused as an IPv4 address.
    const size_t Colon = Text.rfind(':');
    if (Colon == std::string::npos) return Refuse();
    TListenAddress Address;
    std::string Host = Text.substr(0, Colon);
    const std::string Port = Text.substr(Colon + 1);
    // Five digits at most keep stoul within range, and the digits-only test rules out the signs
    // and blanks it would accept. "70000" passes here and is refused by the range below.
    if (Port.empty() || Port.size() > 5 ||
        Port.find_first_not_of("0123456789") != std::string::npos)
        return Refuse();
    const unsigned long Number = std::stoul(Port);
    if (Number == 0 || Number > 65535) return Refuse();
    Address.Port = static_cast<uint16_t>(Number);
    if (!Host.empty() && Host.front() == '[') {
        // Less than three characters cannot hold an address between the brackets, and a missing
        // closing bracket is refused too.
        if (Host.size() < 3 || Host.back() != ']') return Refuse();
        Host = Host.substr(1, Host.size() - 2);
        beast::error_code Failed;
        asio::ip::make_address_v6(Host, Failed);  // takes a zone, "fe80::1%eth0"
        if (Failed) return Refuse();
    } else if (!Host.empty()) {
        // inet_pton takes only an IPv4 address of four decimal parts and looks up no names, so
        // "localhost:10190" is refused.
        in_addr Parsed{};
        if (inet_pton(AF_INET, Host.c_str(), &Parsed) != 1) return Refuse();
    }
    // Stored without brackets, the form make_address expects in Open. An empty host stays empty
    // and means every interface.
    Address.Host = Host;
    return Address;
}

struct THttpServer::TImpl : TServerCore {
    using TServerCore::TServerCore;
};

THttpServer::THttpServer(THttpServerOptions Options, TWebHandlers Handlers)
    : FImpl(std::make_unique<TImpl>(std::move(Options), std::move(Handlers))) {}

THttpServer::~THttpServer() {
    Stop();
}

bool THttpServer::Open(std::string& Error) {
    TImpl& Core = *FImpl;
    const TWebConfig& Config = Core.Options.Config;
    // TLS is set up before any socket is opened, so a bad certificate is reported before a port is
    // taken.
    if (Config.Tls) {
        Core.Ssl.emplace(asio::ssl::context::tls_server);
        if (!LoadTls(*Core.Ssl, *Config.Tls, Error)) return false;
    }
    if (!Config.Users.empty()) {
        // A hash of the same cost as a real user's, for names that are not one.
        void* Data = nullptr;
        int Size = 0;
        // Passing a real hash as the setting makes crypt_ra use its method and cost. The result
        // lies in the memory crypt_ra allocates, so it is copied into UnknownUserHash before that
        // memory is freed.
        const char* Hash =
            crypt_ra("not a password", Config.Users.begin()->second.c_str(), &Data, &Size);
        Core.UnknownUserHash = Hash != nullptr ? Hash : "";
        std::free(Data);
    }
    beast::error_code Failed;
    if (Core.Options.SystemdSocket) {
        // The argument 1 removes systemd's variables from the environment, so child processes do
        // not take the sockets for theirs. A negative count is an error and is reported like none
        // at all.
        const int Count = sd_listen_fds(1);
        if (Count <= 0) {
            Error = "--web.systemd-socket: systemd passed no socket (is the .socket unit active?)";
            return false;
        }
        for (int Fd = SD_LISTEN_FDS_START; Fd < SD_LISTEN_FDS_START + Count; ++Fd) {
            sockaddr_storage Address{};
            socklen_t Length = sizeof Address;
            // Each descriptor has to be a listening stream socket, and its address has to be IPv4
            // or IPv6; that rules out a Unix socket and tells assign which protocol to use.
            if (sd_is_socket(Fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0 ||
                getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length) != 0 ||
                (Address.ss_family != AF_INET && Address.ss_family != AF_INET6)) {
                Error = "--web.systemd-socket: descriptor " + std::to_string(Fd) +
                        " is not a listening TCP socket";
                return false;
            }
            auto Acceptor = std::make_unique<tcp::acceptor>(Core.Io);
            // From here on the acceptor owns the descriptor and closes it.
            Acceptor->assign(Address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), Fd, Failed);
            if (Failed) {
                Error = "--web.systemd-socket: " + Failed.message();
                return false;
            }
            Core.Acceptors.push_back(std::move(Acceptor));
        }
        // The sockets are already bound and listening, so the configured listen addresses are not
        // used at all.
        return true;
    }
    for (const TListenAddress& Listen : Core.Options.Listen) {
        auto Acceptor = std::make_unique<tcp::acceptor>(Core.Io);
        tcp::endpoint Endpoint;
        // An empty host and "::" both mean all interfaces, and one IPv6 socket can then take IPv4
        // clients too.
        bool BothFamilies = Listen.Host.empty() || Listen.Host == "::";
        if (Listen.Host.empty()) {
            Endpoint = tcp::endpoint(tcp::v6(), Listen.Port);
            Acceptor->open(tcp::v6(), Failed);
            if (Failed) {  // no IPv6 here, or not allowed: IPv4 alone
                Failed.clear();
                BothFamilies = false;
                Endpoint = tcp::endpoint(tcp::v4(), Listen.Port);
            }
        } else {
            // This form of make_address throws on a bad address, so it relies on hosts having
            // passed ParseListenAddress.
            Endpoint = tcp::endpoint(asio::ip::make_address(Listen.Host), Listen.Port);
        }
        // The acceptor is already open if the IPv6 attempt above succeeded. Each following step
        // runs only while nothing has failed, so Failed keeps the first cause for the message.
        if (!Acceptor->is_open()) Acceptor->open(Endpoint.protocol(), Failed);
        if (!Failed) Acceptor->set_option(tcp::acceptor::reuse_address(true), Failed);
        // Both options have to be set before bind to take effect. Clearing v6_only explicitly
        // makes the result independent of the system's default.
        if (!Failed && BothFamilies) Acceptor->set_option(asio::ip::v6_only(false), Failed);
        if (!Failed) Acceptor->bind(Endpoint, Failed);
        if (!Failed) Acceptor->listen(asio::socket_base::max_listen_connections, Failed);
        if (Failed) {
            Error = "cannot listen on " + Formatted(Listen) + ": " + Failed.message();
            // Closes the sockets opened for earlier addresses, so a failure does not leave the
            // server listening on some of them.
            Core.Acceptors.clear();
            return false;
        }
        Core.Acceptors.push_back(std::move(Acceptor));
    }
    return true;
}

void THttpServer::Start() {
    TImpl& Core = *FImpl;
    // A second call while the loop runs does nothing.
    if (Core.Thread.joinable()) return;
    Core.Running = true;
    // The accepts are queued before the thread starts, because run returns at once when there is
    // no work. Running can be set from here for the same reason: no other thread reads it yet.
    for (auto& Acceptor : Core.Acceptors) Core.Accept(*Acceptor);
    Core.Thread = std::thread([&Core] { Core.Io.run(); });
}

void THttpServer::Stop() {
    TImpl& Core = *FImpl;
    if (Core.Thread.joinable()) {
        // Sockets and the list belong to the loop thread, so the closing is posted there. Running
        // is cleared first, which keeps a pending accept or retry from starting another one.
        asio::post(Core.Io, [&Core] {
            Core.Running = false;
            beast::error_code Ignored;
            for (auto& Acceptor : Core.Acceptors) Acceptor->close(Ignored);
            // Close removes the connection from the list, so the loop walks a copy.
            for (TConnection* Connection : std::list<TConnection*>(Core.Connections))
                Connection->Close();
            Core.Io.stop();
        });
        Core.Thread.join();
    }
    // Joined after the loop, even if Start was never called. Work already handed to the pools
    // finishes first; what it posts to the stopped loop is not run. Stop must not be called from
    // the loop or a pool thread, which would wait for itself.
    Core.Worker.join();
    Core.Passwords.join();
}

std::vector<std::string> THttpServer::Addresses() const {
    std::vector<std::string> Found;
    for (const auto& Acceptor : FImpl->Acceptors) {
        beast::error_code Failed;
        // Asks the socket rather than the settings, so it also reports the addresses of sockets
        // that systemd passed. A closed acceptor gives an error and is left out.
        const tcp::endpoint Endpoint = Acceptor->local_endpoint(Failed);
        if (!Failed) Found.push_back(Formatted(Endpoint));
    }
    return Found;
}

std::vector<uint16_t> THttpServer::Ports() const {
    std::vector<uint16_t> Found;
    for (const auto& Acceptor : FImpl->Acceptors) {
        beast::error_code Failed;
        const tcp::endpoint Endpoint = Acceptor->local_endpoint(Failed);
        if (!Failed) Found.push_back(Endpoint.port());
    }
    return Found;
}

bool THttpServer::Tls() const {
    // The context exists only if the web configuration asks for TLS, and Open creates it, so the
    // answer is meaningful only after Open.
    return FImpl->Ssl.has_value();
}

}  // namespace ravelto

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
#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <thread>

#include "Negotiation.h"

namespace ravelto {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TClock = std::chrono::steady_clock;
using TDigest = std::array<unsigned char, 32>;

constexpr size_t TrimAfterBytes = 1 << 20;
constexpr size_t HeaderLimit = 8 * 1024;
// Everything a connection has sent and not yet parsed: the request line and
// fields, and the chunk lines and trailers of a chunked request, whose parser
// would otherwise wait for a line's end without bound.
constexpr size_t BufferLimit = 16 * 1024;
// Password checks waiting, per remote address: one address's wrong guesses
// wait behind each other, not in front of another address's right password.
constexpr size_t MostChecksPerAddress = 2;
// How long a new connection may stay silent before any other goes first.
constexpr std::chrono::milliseconds SilentGrace{1000};

// Idle: waiting for a request's first byte. Reading: a request begun, not all
// there. Answering: read, its answer being made or written.
enum class TPhase { Idle, Reading, Answering };

struct TAnswer {
    http::status Status = http::status::ok;
    std::string ContentType = "text/plain; charset=utf-8";
    std::shared_ptr<const std::string> Body;
    std::string Allow;
    bool Authenticate = false;
    // A body in pieces instead, made on the worker thread, sent as they come.
    std::function<bool(std::string& Out)> Pieces;
    bool Gzip = false;
};

// What a scrape asks for, from its headers.
struct TMetricsAsk {
    bool Protobuf = false;
    bool Gzip = false;
};

// gzip as zlib writes it, a piece at a time.
class TGzip {
  public:
    TGzip() {
        FReady = deflateInit2(&FStream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~TGzip() {
        if (FReady) deflateEnd(&FStream);
    }
    TGzip(const TGzip&) = delete;
    TGzip& operator=(const TGzip&) = delete;
    // Appends the compressed In to Out; the last piece ends the stream.
    bool Compress(const std::string& In, bool Last, std::string& Out) {
        if (!FReady) return false;
        FStream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(In.data()));
        FStream.avail_in = static_cast<uInt>(In.size());
        for (;;) {
            const size_t Had = Out.size();
            Out.resize(Had + 64 * 1024);
            FStream.next_out = reinterpret_cast<Bytef*>(Out.data() + Had);
            FStream.avail_out = 64 * 1024;
            const int Status = deflate(&FStream, Last ? Z_FINISH : Z_NO_FLUSH);
            Out.resize(Out.size() - FStream.avail_out);
            if (Status == Z_STREAM_END) return true;
            if (Status != Z_OK && Status != Z_BUF_ERROR) return false;
            if (FStream.avail_in == 0 && FStream.avail_out != 0) return true;
        }
    }

  private:
    z_stream FStream{};
    bool FReady = false;
};

TAnswer Plain(http::status Status, std::string Text) {
    TAnswer Answer;
    Answer.Status = Status;
    Answer.Body = std::make_shared<const std::string>(std::move(Text));
    return Answer;
}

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
            Count -= 8;
            Out += static_cast<char>((Bits >> Count) & 0xff);
        }
    }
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

// What the fields alone make unanswerable, before any body is read or a
// password checked.
std::optional<std::pair<http::status, std::string>> RefusalOf(
    const http::request<http::string_body>& Request) {
    const auto Bad = [](const char* Why) {
        return std::pair{http::status::bad_request, std::string("Bad Request: ") + Why + "\n"};
    };
    const size_t Hosts = Request.count(http::field::host);
    if (Hosts > 1 || (Hosts == 0 && Request.version() >= 11)) return Bad("one Host field needed");
    // Chunked alone is all a request may be sent with here; chunked not last
    // leaves no way to find the body's end.
    std::vector<std::string> Codings;
    for (const auto& Field : Request) {
        if (Field.name() != http::field::transfer_encoding) continue;
        const std::string Value(Field.value());
        size_t At = 0;
        for (;;) {
            const size_t Comma = std::min(Value.find(',', At), Value.size());
            std::string Coding = Value.substr(At, Comma - At);
            const size_t First = Coding.find_first_not_of(" \t");
            Coding = First == std::string::npos
                         ? ""
                         : Coding.substr(First, Coding.find_last_not_of(" \t") - First + 1);
            for (char& C : Coding)
                C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
            Codings.push_back(Coding);
            if (Comma == Value.size()) break;
            At = Comma + 1;
        }
    }
    for (size_t Index = 0; Index < Codings.size(); ++Index) {
        if (Codings[Index].empty()) return Bad("empty transfer coding");
        if (Codings[Index] == "chunked" && Index + 1 != Codings.size())
            return Bad("chunked is not the last transfer coding");
    }
    for (const std::string& Coding : Codings)
        if (Coding != "chunked")
            return std::pair{http::status::not_implemented,
                             "Not Implemented: transfer coding " + Coding + "\n"};
    return std::nullopt;
}

class TConnection;

// What the connections share: the loop, the worker, the settings, the list.
struct TServerCore {
    TServerCore(THttpServerOptions Options, TWebHandlers Handlers)
        : Options(std::move(Options)), Handlers(std::move(Handlers)) {}

    void Decide(const http::request<http::string_body>& Request, TConnection& From,
                std::function<void(TAnswer)> Done);
    // A bcrypt check queued, one address's turn after another's.
    struct TCheck {
        // How many checks its connection asked for before without passing:
        // fewer go first, so that one that guesses on waits behind the rest.
        unsigned Rank = 0;
        std::function<bool()> Check;  // on the password thread
        // On the loop: whether it matched, or nothing when it was never checked.
        std::function<void(std::optional<bool> Matches)> Done;
    };
    void Queue(const std::string& Address, TCheck Check);
    void NextCheck();
    void Route(http::verb Method, const std::string& Target, const TMetricsAsk& Ask,
               std::function<void(TAnswer)> Done);
    std::shared_ptr<const std::string> RenderExposition();  // on the worker
    // Closes the connection that matters least, of Address's alone when given.
    bool EvictOne(const std::string* Address);
    void Accept(tcp::acceptor& Acceptor);
    void Begin(tcp::socket Socket, const std::string& Address);

    THttpServerOptions Options;
    TWebHandlers Handlers;
    // Before the loop: connections the loop's handlers hold leave this list
    // when they go, at the loop's end at the latest.
    std::list<TConnection*> Connections;
    std::optional<asio::ssl::context> Ssl;
    asio::io_context Io{1};
    asio::thread_pool Worker{1};
    asio::thread_pool Passwords{1};
    // Loop thread only: the checks waiting by remote address, the addresses
    // in the order of their turns, and whether one is being checked.
    std::map<std::string, std::deque<TCheck>> Checks;
    std::deque<std::string> Turns;
    bool Checking = false;
    std::vector<std::unique_ptr<tcp::acceptor>> Acceptors;
    std::thread Thread;
    bool Running = false;
    // The password each user last passed with, as a digest: bcrypt is slow by
    // design, and Prometheus sends the same one every scrape. Loop thread only.
    std::map<std::string, TDigest> Passed;
    std::string UnknownUserHash;  // hashed against, so a wrong name costs as a wrong password
    std::shared_ptr<std::string> Exposition;  // worker thread only
};

class TConnection {
  public:
    explicit TConnection(TServerCore& Core) : FCore(Core) {
        Place = Core.Connections.insert(Core.Connections.end(), this);
    }
    virtual ~TConnection() { Leave(); }
    virtual void Close() = 0;

    TPhase Phase = TPhase::Idle;
    TClock::time_point Since = TClock::now();
    const TClock::time_point Opened = Since;
    bool Served = false;  // a request of it answered
    std::string Address;  // the remote one, without the port
    unsigned Checks = 0;  // password checks asked for since the last that passed

  protected:
    void Leave() {
        if (!FListed) return;
        FCore.Connections.erase(Place);
        FListed = false;
    }
    TServerCore& FCore;

  private:
    std::list<TConnection*>::iterator Place;
    bool FListed = true;
};

template <class TStream>
class TSession final : public TConnection, public std::enable_shared_from_this<TSession<TStream>> {
    static constexpr bool IsTls = !std::is_same_v<TStream, tcp::socket>;

  public:
    TSession(TServerCore& Core, TStream Stream)
        : TConnection(Core), FStream(std::move(Stream)), FTimer(Core.Io) {}

    void Run() {
        if constexpr (IsTls) {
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
        const uint64_t Generation = ++FGeneration;
        FTimer.expires_after(After);
        FTimer.async_wait([Self = this->shared_from_this(), Generation](beast::error_code Error) {
            if (!Error && Generation == Self->FGeneration) Self->Close();
        });
    }

    void WaitForRequest(bool First) {
        FParser.emplace();
        FParser->header_limit(HeaderLimit);
        FParser->body_limit(0);
        if (FBuffer.size() > 0) return ReadRequest();
        Phase = TPhase::Idle;
        Since = TClock::now();
        // A new connection has no more time to begin than to finish a request.
        Arm(First ? FCore.Options.RequestTimeout : FCore.Options.IdleTimeout);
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
        http::async_read_header(FStream, FBuffer, *FParser,
                                [Self = this->shared_from_this()](beast::error_code Error, size_t) {
                                    if (Self->FClosed) return;
                                    if (Error) return Self->Failed(Error, false);
                                    if (const auto Bad = RefusalOf(Self->FParser->get()))
                                        return Self->Refuse(Bad->first, Bad->second);
                                    if (Self->FParser->is_done()) return Self->Answer();
                                    // No path takes a body; what is left is the last chunk and its
                                    // trailer.
                                    http::async_read(Self->FStream, Self->FBuffer, *Self->FParser,
                                                     [Self](beast::error_code Error, size_t) {
                                                         if (Self->FClosed) return;
                                                         if (Error)
                                                             return Self->Failed(Error, true);
                                                         Self->Answer();
                                                     });
                                });
    }

    // A request the parser gave up on is answered where it was the client's
    // fault; the connection goes either way.
    void Failed(beast::error_code Error, bool HeaderDone) {
        if (Error == http::error::header_limit ||
            (Error == http::error::buffer_overflow && !HeaderDone))
            return Refuse(http::status::request_header_fields_too_large,
                          "Request Header Fields Too Large\n");
        if (Error == http::error::body_limit)
            return Refuse(http::status::payload_too_large, "Payload Too Large\n");
        // Chunk lines or a trailer longer than the buffer, or anything malformed.
        const auto Syntax = http::make_error_code(http::error::bad_line_ending);
        if (Error == http::error::buffer_overflow ||
            (Error.category() == Syntax.category() && Error.value() >= Syntax.value() &&
             Error.value() <= static_cast<int>(http::error::bad_obs_fold)))
            return Refuse(http::status::bad_request, "Bad Request\n");
        Close();
    }

    void Refuse(http::status Status, std::string Text) {
        Phase = TPhase::Answering;
        FRefusal = std::make_shared<http::response<http::string_body>>(Status, 11);
        FRefusal->set(http::field::content_type, "text/plain; charset=utf-8");
        FRefusal->body() = std::move(Text);
        FRefusal->keep_alive(false);
        FRefusal->prepare_payload();
        Arm(FCore.Options.WriteTimeout);
        http::async_write(FStream, *FRefusal,
                          [Self = this->shared_from_this()](beast::error_code Error, size_t) {
                              Self->FRefusal.reset();
                              if (Error || Self->FClosed) return Self->Close();
                              Self->Linger();
                          });
    }

    // The client may still be sending what was refused: closing with it unread
    // would reset the connection, and the answer with it. A little of it is
    // read and dropped first.
    void Linger() {
        if constexpr (IsTls) {
            Finish();
        } else {
            beast::error_code Ignored;
            FStream.shutdown(tcp::socket::shutdown_send, Ignored);
            Arm(std::chrono::milliseconds(1000));
            FBuffer.clear();
            Drain(BufferLimit * 16);
        }
    }

    void Drain(size_t Left) {
        if (Left == 0) return Close();
        FStream.async_read_some(
            FBuffer.prepare(std::min(Left, BufferLimit)),
            [Self = this->shared_from_this(), Left](beast::error_code Error, size_t Got) {
                if (Error || Self->FClosed) return Self->Close();
                Self->FBuffer.clear();
                Self->Drain(Left - std::min(Left, Got));
            });
    }

    void Answer() {
        Phase = TPhase::Answering;
        Served = true;
        ++FGeneration;  // no deadline while the answer is made
        FTimer.cancel();
        FCore.Decide(FParser->get(), *this, [Self = this->shared_from_this()](TAnswer Answer) {
            Self->Write(std::move(Answer));
        });
    }

    void Write(TAnswer Answer) {
        if (FClosed) return;
        if (Answer.Pieces) return WritePieces(std::move(Answer));
        const auto& Request = FParser->get();
        FKeepAlive = Request.keep_alive();
        FBody = Answer.Body ? Answer.Body : std::make_shared<const std::string>();
        FResponse.emplace(Answer.Status, Request.version());
        FResponse->set(http::field::content_type, Answer.ContentType);
        if (!Answer.Allow.empty()) FResponse->set(http::field::allow, Answer.Allow);
        if (Answer.Authenticate)
            FResponse->set(http::field::www_authenticate, "Basic realm=\"ravelto-exporter\"");
        FResponse->body() = {FBody->data(), FBody->size()};
        FResponse->keep_alive(FKeepAlive);
        FResponse->prepare_payload();
        if (Request.method() == http::verb::head) FResponse->body() = {};
        Arm(FCore.Options.WriteTimeout);
        http::async_write(FStream, *FResponse,
                          [Self = this->shared_from_this()](beast::error_code Error, size_t) {
                              Self->FResponse.reset();
                              Self->FBody.reset();
                              if (Error || Self->FClosed) return Self->Close();
                              if (!Self->FKeepAlive) return Self->Finish();
                              Self->WaitForRequest(false);
                          });
    }

    // A body made a piece at a time on the worker while the last one is
    // sent: chunked in HTTP/1.1, to the connection's end in HTTP/1.0; gzip
    // where the client takes it. No copy of the whole body is ever held.
    void WritePieces(TAnswer Answer) {
        const auto& Request = FParser->get();
        const bool Head = Request.method() == http::verb::head;
        FChunked = Request.version() >= 11;
        FKeepAlive = Request.keep_alive() && FChunked;
        FPieces = std::move(Answer.Pieces);
        if (Answer.Gzip) FGzip.emplace();
        FHead.emplace(Answer.Status, Request.version());
        FHead->set(http::field::content_type, Answer.ContentType);
        if (Answer.Gzip) FHead->set(http::field::content_encoding, "gzip");
        FHead->set(http::field::vary, "Accept-Encoding");
        FHead->keep_alive(FKeepAlive);
        if (FChunked) FHead->chunked(true);
        FHeadWriter.emplace(*FHead);
        Arm(FCore.Options.WriteTimeout);
        http::async_write_header(
            FStream, *FHeadWriter,
            [Self = this->shared_from_this(), Head](beast::error_code Error, size_t) {
                if (Error || Self->FClosed) return Self->Close();
                if (Head) return Self->PiecesSent();
                Self->MakePiece();
            });
    }

    void MakePiece() {
        asio::post(FCore.Worker, [Self = this->shared_from_this()] {
            Self->FPiece.clear();
            Self->FPacked.clear();
            const bool More = Self->FPieces(Self->FPiece);
            bool Made = true;
            if (Self->FGzip) Made = Self->FGzip->Compress(Self->FPiece, !More, Self->FPacked);
            asio::post(Self->FCore.Io, [Self, More, Made] { Self->SendPiece(More, Made); });
        });
    }

    void SendPiece(bool More, bool Made) {
        if (FClosed) return;
        if (!Made) return Close();
        const std::string& Piece = FGzip ? FPacked : FPiece;
        const auto Then = [Self = this->shared_from_this(), More](beast::error_code Error, size_t) {
            if (Error || Self->FClosed) return Self->Close();
            if (More) return Self->MakePiece();
            Self->PiecesSent();
        };
        if (Piece.empty()) {
            if (More) return MakePiece();
            return PiecesSent();
        }
        if (FChunked)
            asio::async_write(FStream, http::make_chunk(asio::buffer(Piece)), Then);
        else
            asio::async_write(FStream, asio::buffer(Piece), Then);
    }

    void PiecesSent() {
        const auto Then = [Self = this->shared_from_this()](beast::error_code Error, size_t) {
            Self->FPieces = nullptr;
            Self->FGzip.reset();
            Self->FHeadWriter.reset();
            Self->FHead.reset();
            Self->FPiece = std::string();
            Self->FPacked = std::string();
            if (Error || Self->FClosed) return Self->Close();
            if (!Self->FKeepAlive) return Self->Finish();
            Self->WaitForRequest(false);
        };
        const bool Head = FParser->get().method() == http::verb::head;
        if (FChunked && !Head)
            asio::async_write(FStream, http::make_chunk_last(), Then);
        else
            Then(beast::error_code(), 0);
    }

    // The last answer written: TLS says so before the socket closes, so that
    // a client reading to the end sees an orderly end.
    void Finish() {
        if constexpr (IsTls) {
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
    beast::flat_buffer FBuffer{BufferLimit};
    std::optional<http::request_parser<http::string_body>> FParser;
    std::shared_ptr<http::response<http::string_body>> FRefusal;
    std::optional<http::response<http::span_body<const char>>> FResponse;
    std::shared_ptr<const std::string> FBody;
    std::function<bool(std::string& Out)> FPieces;
    std::optional<http::response<http::empty_body>> FHead;
    std::optional<http::response_serializer<http::empty_body>> FHeadWriter;
    std::optional<TGzip> FGzip;
    std::string FPiece, FPacked;
    bool FChunked = false;
};

void TServerCore::Decide(const http::request<http::string_body>& Request, TConnection& From,
                         std::function<void(TAnswer)> Done) {
    const std::string Target(Request.target());
    const http::verb Method = Request.method();
    const auto HeaderText = [&Request](http::field Field) {
        const beast::string_view Value = Request[Field];
        return std::string_view(Value.data(), Value.size());
    };
    const TMetricsAsk Ask{PrefersProtobuf(HeaderText(http::field::accept)),
                          AcceptsGzip(HeaderText(http::field::accept_encoding))};
    if (Options.Config.Users.empty()) return Route(Method, Target, Ask, std::move(Done));

    const auto Refuse = [](std::function<void(TAnswer)>& Done) {
        TAnswer Answer = Plain(http::status::unauthorized, "Unauthorized\n");
        Answer.Authenticate = true;
        Done(std::move(Answer));
    };
    const beast::string_view Header = Request[http::field::authorization];
    std::optional<std::string> Pair;
    if (Header.size() > 6 && beast::iequals(Header.substr(0, 6), "Basic "))
        Pair = Base64Decoded(Header.substr(6));
    const size_t Colon = Pair ? Pair->find(':') : std::string::npos;
    if (Colon == std::string::npos) return Refuse(Done);
    std::string User = Pair->substr(0, Colon);
    std::string Password = Pair->substr(Colon + 1);
    const TDigest Digest = Sha256(User + '\0' + Password);
    if (const auto Known = Passed.find(User);
        Known != Passed.end() && CRYPTO_memcmp(Known->second.data(), Digest.data(), 32) == 0)
        return Route(Method, Target, Ask, std::move(Done));

    const auto Hash = Options.Config.Users.find(User);
    const bool KnownUser = Hash != Options.Config.Users.end();
    TCheck Check;
    Check.Rank = From.Checks++;
    Check.Check = [KnownUser, Hash = KnownUser ? Hash->second : UnknownUserHash,
                   Password = std::move(Password)] {
        return BcryptMatches(Password, Hash) && KnownUser;
    };
    // Done holds the connection: From lives as long as it does.
    Check.Done = [this, User = std::move(User), Digest, Method, Target, Ask, Done = std::move(Done),
                  Refuse, &From](std::optional<bool> Matches) mutable {
        if (!Matches)
            return Done(Plain(http::status::service_unavailable, "Too many password checks\n"));
        if (!*Matches) return Refuse(Done);
        From.Checks = 0;
        Passed[User] = Digest;
        Route(Method, Target, Ask, std::move(Done));
    };
    Queue(From.Address, std::move(Check));
}

void TServerCore::Queue(const std::string& Address, TCheck Check) {
    std::deque<TCheck>& Waiting = Checks[Address];
    // In the order of rank; when the address has all it may, the last one
    // makes room where it ranks behind.
    const auto At = std::find_if(Waiting.begin(), Waiting.end(),
                                 [&](const TCheck& Queued) { return Queued.Rank > Check.Rank; });
    if (Waiting.size() >= MostChecksPerAddress) {
        if (At == Waiting.end()) {
            if (Waiting.empty()) Checks.erase(Address);
            return Check.Done(std::nullopt);
        }
        TCheck Dropped = std::move(Waiting.back());
        Waiting.pop_back();
        Dropped.Done(std::nullopt);
    }
    const bool First = Waiting.empty();
    Waiting.insert(At, std::move(Check));
    if (First) Turns.push_back(Address);
    if (!Checking) NextCheck();
}

void TServerCore::NextCheck() {
    if (Turns.empty()) return;
    const std::string Address = std::move(Turns.front());
    Turns.pop_front();
    std::deque<TCheck>& Waiting = Checks[Address];
    TCheck Check = std::move(Waiting.front());
    Waiting.pop_front();
    if (Waiting.empty())
        Checks.erase(Address);
    else
        Turns.push_back(Address);
    Checking = true;
    // bcrypt has a thread of its own, so that checks never queue a scrape behind them.
    asio::post(Passwords, [this, Check = std::move(Check)]() mutable {
        const bool Matches = Check.Check();
        asio::post(Io, [this, Matches, Done = std::move(Check.Done)]() mutable {
            Checking = false;
            Done(Matches);
            NextCheck();
        });
    });
}

void TServerCore::Route(http::verb Method, const std::string& Target, const TMetricsAsk& Ask,
                        std::function<void(TAnswer)> Done) {
    const std::string Path = Target.substr(0, Target.find('?'));
    const bool Get = Method == http::verb::get || Method == http::verb::head;
    const auto NotAllowed = [&Done](const char* Allow) {
        TAnswer Answer = Plain(http::status::method_not_allowed, "Method Not Allowed\n");
        Answer.Allow = Allow;
        Done(std::move(Answer));
    };
    if (Path == Options.TelemetryPath) {
        if (!Get) return NotAllowed("GET, HEAD");
        if (Handlers.MetricsPieces) {
            asio::post(Worker, [this, Ask, Done = std::move(Done)]() mutable {
                TWebHandlers::TPieces Pieces = Handlers.MetricsPieces(Ask.Protobuf);
                TAnswer Answer;
                Answer.ContentType = std::move(Pieces.ContentType);
                Answer.Pieces = std::move(Pieces.Next);
                Answer.Gzip = Ask.Gzip;
                asio::post(Io, [Answer = std::move(Answer), Done = std::move(Done)]() mutable {
                    Done(std::move(Answer));
                });
            });
            return;
        }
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
    if (Handlers.Page && (Path == "/" || Path == "/target")) {
        if (!Get) return NotAllowed("GET, HEAD");
        const size_t Mark = Target.find('?');
        asio::post(
            Worker, [this, Path, Query = Mark == std::string::npos ? "" : Target.substr(Mark + 1),
                     Done = std::move(Done)]() mutable {
                int Status = 200;
                TAnswer Answer = Plain(http::status::ok, Handlers.Page(Path, Query, Status));
                Answer.Status = static_cast<http::status>(Status);
                Answer.ContentType = "text/html; charset=utf-8";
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
        if (!Options.EnableLifecycle || !Handlers.Reload)
            return Done(Plain(http::status::forbidden, "Lifecycle API is not enabled.\n"));
        // Not on the worker: a scrape never waits for a reload.
        Handlers.Reload([this, Done = std::move(Done)](bool Taken, const std::string& Error) {
            TAnswer Answer = Taken ? Plain(http::status::ok, "")
                                   : Plain(http::status::internal_server_error,
                                           "failed to reload config: " + Error + "\n");
            asio::post(Io,
                       [Answer = std::move(Answer), Done]() mutable { Done(std::move(Answer)); });
        });
        return;
    }
    Done(Plain(http::status::not_found, "404 page not found\n"));
}

std::shared_ptr<std::string> NewBuffer(size_t Capacity) {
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
    if (Handlers.Metrics) Handlers.Metrics(*Exposition);
    // The collected families are gone by now; what malloc kept of them goes
    // back to the system instead of staying resident until the next scrape.
    if (Exposition->size() > TrimAfterBytes) malloc_trim(0);
    return Exposition;
}

// The key a remote address is counted under: an IPv4 one as it is, also when
// mapped into IPv6; an IPv6 one by its /64, which one host commonly holds whole.
std::string AddressKey(const tcp::socket& Socket) {
    beast::error_code Failed;
    const asio::ip::address Address = Socket.remote_endpoint(Failed).address();
    if (Failed) return "";
    if (Address.is_v4()) return Address.to_string();
    const asio::ip::address_v6 V6 = Address.to_v6();
    if (V6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, V6).to_string();
    asio::ip::address_v6::bytes_type Bytes = V6.to_bytes();
    std::fill(Bytes.begin() + 8, Bytes.end(), 0);
    return asio::ip::address_v6(Bytes).to_string() + "/64";
}

bool TServerCore::EvictOne(const std::string* Address) {
    // A connection that has not finished a request after a short while goes
    // first, whatever its phase (a TLS handshake too); then one idle after an
    // answer; then one still new; then one reading another request. Oldest
    // first in each.
    const TClock::time_point Now = TClock::now();
    const auto Grace = std::min<TClock::duration>(Options.RequestTimeout, SilentGrace);
    const auto Rank = [&](const TConnection& Connection) {
        if (Connection.Phase == TPhase::Answering) return 4;
        if (!Connection.Served) return Now - Connection.Opened >= Grace ? 0 : 2;
        return Connection.Phase == TPhase::Idle ? 1 : 3;
    };
    TConnection* Worst = nullptr;
    int WorstRank = 4;
    for (TConnection* Connection : Connections) {
        if (Address != nullptr && Connection->Address != *Address) continue;
        const int Rank_ = Rank(*Connection);
        if (Rank_ < WorstRank || (Rank_ == WorstRank && Worst != nullptr && Rank_ < 4 &&
                                  Connection->Since < Worst->Since)) {
            Worst = Connection;
            WorstRank = Rank_;
        }
    }
    if (Worst == nullptr) return false;
    Worst->Close();
    return true;
}

void TServerCore::Accept(tcp::acceptor& Acceptor) {
    Acceptor.async_accept(Io, [this, &Acceptor](beast::error_code Error, tcp::socket Socket) {
        if (!Running || Error == asio::error::operation_aborted) return;
        if (Error) {
            // Out of descriptors, most likely: try again shortly instead of spinning.
            auto Pause = std::make_shared<asio::steady_timer>(Io, std::chrono::milliseconds(100));
            Pause->async_wait([this, &Acceptor, Pause](beast::error_code) {
                if (Running) Accept(Acceptor);
            });
            return;
        }
        // One address may hold half of the table, and makes room in its own half.
        const std::string Address = AddressKey(Socket);
        const size_t PerAddress = std::max<size_t>(1, Options.MaxConnections / 2);
        const size_t Held =
            std::count_if(Connections.begin(), Connections.end(),
                          [&](const TConnection* C) { return C->Address == Address; });
        const bool Room = Held < PerAddress
                              ? Connections.size() < Options.MaxConnections || EvictOne(nullptr)
                              : EvictOne(&Address);
        if (Room) Begin(std::move(Socket), Address);
        Accept(Acceptor);
    });
}

void TServerCore::Begin(tcp::socket Socket, const std::string& Address) {
    beast::error_code Ignored;
    Socket.set_option(tcp::no_delay(true), Ignored);
    if (Ssl) {
        auto Session = std::make_shared<TSession<asio::ssl::stream<tcp::socket>>>(
            *this, asio::ssl::stream<tcp::socket>(std::move(Socket), *Ssl));
        Session->Address = Address;
        Session->Run();
    } else {
        auto Session = std::make_shared<TSession<tcp::socket>>(*this, std::move(Socket));
        Session->Address = Address;
        Session->Run();
    }
}

// Accepts whatever certificate the client sends: the modes that ask for one
// without checking it.
int AcceptAnyCertificate(int, X509_STORE_CTX*) {
    return 1;
}

bool LoadTls(asio::ssl::context& Context, const TTlsConfig& Tls, std::string& Error) {
    SSL_CTX* Native = Context.native_handle();
    Context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_compression |
                        asio::ssl::context::single_dh_use);
    // OpenSSL refuses TLS 1.0 and 1.1 above security level 0, whatever the
    // versions set: asked for, they are refused here rather than at each handshake.
    for (const auto& [Key, Version] :
         {std::pair{"min_version", Tls.MinVersion}, {"max_version", Tls.MaxVersion}})
        if (Version != 0 && Version < TLS1_2_VERSION && SSL_CTX_get_security_level(Native) > 0) {
            Error = std::string(Key) + " " + (Version == TLS1_VERSION ? "TLS10" : "TLS11") +
                    ": this system's OpenSSL allows TLS 1.2 and later only (security level " +
                    std::to_string(SSL_CTX_get_security_level(Native)) + "); give TLS12 or TLS13";
            return false;
        }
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
    if (Context.use_private_key_file(Tls.KeyFile, asio::ssl::context::pem, Failed) ||
        SSL_CTX_check_private_key(Native) != 1) {
        Error = "cannot load key_file " + Tls.KeyFile + ": " +
                (Failed ? Failed.message() : "it does not match cert_file");
        return false;
    }
    if (!Tls.ClientCaFile.empty()) {
        STACK_OF(X509_NAME)* Names = SSL_load_client_CA_file(Tls.ClientCaFile.c_str());
        if (Context.load_verify_file(Tls.ClientCaFile, Failed) || Names == nullptr) {
            Error = "cannot load client_ca_file " + Tls.ClientCaFile + ": " +
                    (Failed ? Failed.message() : "no certificate in it");
            if (Names != nullptr) sk_X509_NAME_pop_free(Names, X509_NAME_free);
            return false;
        }
        SSL_CTX_set_client_CA_list(Native, Names);
    }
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
    const size_t Colon = Text.rfind(':');
    if (Colon == std::string::npos) return Refuse();
    TListenAddress Address;
    std::string Host = Text.substr(0, Colon);
    const std::string Port = Text.substr(Colon + 1);
    if (Port.empty() || Port.size() > 5 ||
        Port.find_first_not_of("0123456789") != std::string::npos)
        return Refuse();
    const unsigned long Number = std::stoul(Port);
    if (Number == 0 || Number > 65535) return Refuse();
    Address.Port = static_cast<uint16_t>(Number);
    if (!Host.empty() && Host.front() == '[') {
        if (Host.size() < 3 || Host.back() != ']') return Refuse();
        Host = Host.substr(1, Host.size() - 2);
        beast::error_code Failed;
        asio::ip::make_address_v6(Host, Failed);  // takes a zone, "fe80::1%eth0"
        if (Failed) return Refuse();
    } else if (!Host.empty()) {
        in_addr Parsed{};
        if (inet_pton(AF_INET, Host.c_str(), &Parsed) != 1) return Refuse();
    }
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
    if (Config.Tls) {
        Core.Ssl.emplace(asio::ssl::context::tls_server);
        if (!LoadTls(*Core.Ssl, *Config.Tls, Error)) return false;
    }
    if (!Config.Users.empty()) {
        // A hash of the same cost as a real user's, for names that are not one.
        void* Data = nullptr;
        int Size = 0;
        const char* Hash =
            crypt_ra("not a password", Config.Users.begin()->second.c_str(), &Data, &Size);
        Core.UnknownUserHash = Hash != nullptr ? Hash : "";
        std::free(Data);
    }
    beast::error_code Failed;
    if (Core.Options.SystemdSocket) {
        const int Count = sd_listen_fds(1);
        if (Count <= 0) {
            Error = "--web.systemd-socket: systemd passed no socket (is the .socket unit active?)";
            return false;
        }
        for (int Fd = SD_LISTEN_FDS_START; Fd < SD_LISTEN_FDS_START + Count; ++Fd) {
            sockaddr_storage Address{};
            socklen_t Length = sizeof Address;
            if (sd_is_socket(Fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0 ||
                getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length) != 0 ||
                (Address.ss_family != AF_INET && Address.ss_family != AF_INET6)) {
                Error = "--web.systemd-socket: descriptor " + std::to_string(Fd) +
                        " is not a listening TCP socket";
                return false;
            }
            auto Acceptor = std::make_unique<tcp::acceptor>(Core.Io);
            Acceptor->assign(Address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), Fd, Failed);
            if (Failed) {
                Error = "--web.systemd-socket: " + Failed.message();
                return false;
            }
            Core.Acceptors.push_back(std::move(Acceptor));
        }
        return true;
    }
    for (const TListenAddress& Listen : Core.Options.Listen) {
        auto Acceptor = std::make_unique<tcp::acceptor>(Core.Io);
        tcp::endpoint Endpoint;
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
            Endpoint = tcp::endpoint(asio::ip::make_address(Listen.Host), Listen.Port);
        }
        if (!Acceptor->is_open()) Acceptor->open(Endpoint.protocol(), Failed);
        if (!Failed) Acceptor->set_option(tcp::acceptor::reuse_address(true), Failed);
        if (!Failed && BothFamilies) Acceptor->set_option(asio::ip::v6_only(false), Failed);
        if (!Failed) Acceptor->bind(Endpoint, Failed);
        if (!Failed) Acceptor->listen(asio::socket_base::max_listen_connections, Failed);
        if (Failed) {
            Error = "cannot listen on " + Formatted(Listen) + ": " + Failed.message();
            Core.Acceptors.clear();
            return false;
        }
        Core.Acceptors.push_back(std::move(Acceptor));
    }
    return true;
}

void THttpServer::Start() {
    TImpl& Core = *FImpl;
    if (Core.Thread.joinable()) return;
    Core.Running = true;
    for (auto& Acceptor : Core.Acceptors) Core.Accept(*Acceptor);
    Core.Thread = std::thread([&Core] { Core.Io.run(); });
}

void THttpServer::Stop() {
    TImpl& Core = *FImpl;
    if (Core.Thread.joinable()) {
        asio::post(Core.Io, [&Core] {
            Core.Running = false;
            beast::error_code Ignored;
            for (auto& Acceptor : Core.Acceptors) Acceptor->close(Ignored);
            for (TConnection* Connection : std::list<TConnection*>(Core.Connections))
                Connection->Close();
            Core.Io.stop();
        });
        Core.Thread.join();
    }
    Core.Worker.join();
    Core.Passwords.join();
}

std::vector<std::string> THttpServer::Addresses() const {
    std::vector<std::string> Found;
    for (const auto& Acceptor : FImpl->Acceptors) {
        beast::error_code Failed;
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
    return FImpl->Ssl.has_value();
}

}  // namespace ravelto

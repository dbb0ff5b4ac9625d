// SPDX-License-Identifier: MIT
// Arbitrary text into every address, port and time-to-live setter of the UDP
// socket component, in any order, open or closed, with or without a report
// handler. Name look-ups fail at once, so only the numeric paths and the
// dotted-quad path are exercised. Each setter is held to its rule: the value it
// stores, the value it keeps on failure, and the one report it makes.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "net/Unit_TUDPSocket_version_110.h"
#include "platform/SocketCalls.h"

namespace ravelto {
namespace {

// Replays fuzz bytes as a series of operations on one real TUDPSocket whose system calls go to
// in-memory fakes, and aborts when the component and a small model of it disagree.
// LLVMFuzzerInitialize installs the fake table before the first input; each input then gets its
// own Harness, whose Run decodes an operation byte and a text. The setter checks predict the
// outcome from the model, run the setter through Apply, and compare value and reports. The
// counters and flags below are shared by the fakes and the harness and outlive a single input.
constexpr int FakeFd = 77;
int Lookups = 0;
int OpenSockets = 0;
// The multicast time to live held by the fake kernel. It carries over between inputs, so the model
// is compared with it only once an Open has written it.
int32_t SocketTTL = 0;
bool OptionsFail = false;  // the socket refuses to set or tell its options

int FakeSocket(int, int, int) {
    // The descriptor number is the same each time, so this count is what shows a leak or, by
    // falling below zero, a surplus close.
    ++OpenSockets;
    return FakeFd;
}
int FakeBind(int, const sockaddr*, socklen_t) {
    return 0;
}
int FakeGetsockname(int, sockaddr* address, socklen_t* length) {
    std::memset(address, 0, *length);
    return 0;
}
int FakeIoctl(int, int*) {
    return 0;
}
int FakeSetsockopt(int, int level, int name, const void* value, socklen_t length) {
    if (OptionsFail) return -1;
    // Other options are accepted and forgotten. The time to live is kept only when passed as four
    // bytes; another size would leave SocketTTL unchanged and show up as a mismatch in TTL.
    if (level == IPPROTO_IP && name == IP_MULTICAST_TTL && length == sizeof SocketTTL)
        std::memcpy(&SocketTTL, value, sizeof SocketTTL);
    return 0;
}
int FakeGetsockopt(int, int level, int name, void* value, socklen_t* length) {
    if (OptionsFail) return -1;
    // Clears the caller's buffer first, so an option that is not modelled reads as 0 and not as
    // leftover bytes.
    std::memset(value, 0, *length);
    if (level == IPPROTO_IP && name == IP_MULTICAST_TTL && *length == sizeof SocketTTL)
        std::memcpy(value, &SocketTTL, sizeof SocketTTL);
    return 0;
}
ssize_t FakeSendto(int, const void*, size_t length, int, const sockaddr*, socklen_t) {
    return static_cast<ssize_t>(length);
}
ssize_t FakeRecvfrom(int, void*, size_t, int, sockaddr*, socklen_t*) {
    // What a non-blocking socket with nothing queued answers.
    errno = EAGAIN;
    return -1;
}
int FakeClose(int) {
    --OpenSockets;
    return 0;
}
bool FailingLookup(const char*, uint32_t&) {
    ++Lookups;
    return false;
}

// The original calls only: the ones added since are not on the default path.
const TSocketCalls FakeCalls{{FakeSocket, FakeBind, FakeGetsockname, FakeIoctl, FakeSetsockopt,
                              FakeGetsockopt, FakeSendto, FakeRecvfrom, FakeClose, ::inet_addr,
                              FailingLookup}};

[[noreturn]] void Fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "text fuzz: %s (text of %zu bytes)\n", what, text.size());
    std::abort();
}

// The decimal rule written out on its own: leading blanks, an optional sign,
// at least one digit and nothing else, within the signed 32-bit range.
std::optional<int32_t> Decimal(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Empty text, blanks alone and a bare sign such as "-" end here, having no digit.
    if (i == text.size()) return std::nullopt;
    __int128 value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
        // Stops long digit strings before they can overflow 128 bits. The bound lies well above
        // 2^31, so nothing valid is refused here; the exact limits wait until the sign is applied,
        // which admits "-2147483648" but not "2147483648".
        if (value > (static_cast<__int128>(1) << 40)) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

// One row per setter. EmptyIsAny marks those for which empty text stores address 0 without any
// report.
struct AddressSetter {
    void (TUDPSocket::*Set)(const std::string&);
    std::string (TUDPSocket::*Get)();
    bool EmptyIsAny;
    const char* Succeeded;
    const char* Failed;
};

// The order matters: Run picks a row by its position, FAddress keeps the model value under the
// same index, and rows 0 and 1 have extra rules in StoredAddress and Address.
const AddressSetter AddressSetters[] = {
    {&TUDPSocket::SetInterfaceAddress, &TUDPSocket::InterfaceAddress, true,
     "Set Local Interface Address succeeded", "Set Local Interface Address failed"},
    {&TUDPSocket::SetDestAddress, &TUDPSocket::DestAddress, false,
     "Set Destination Address succeeded", "Set Destination Address failed"},
    {&TUDPSocket::SetMulticastSendInterfaceAddress, &TUDPSocket::MulticastSendInterfaceAddress,
     true, "Set Multicast Send Interface Address succeeded",
     "Set Multicast Send Interface Address failed"},
    {&TUDPSocket::SetMulticastReceiveInterfaceAddress,
     &TUDPSocket::MulticastReceiveInterfaceAddress, true,
     "Set Multicast Receive Interface Address succeeded",
     "Set Multicast Receive Interface Address failed"},
    {&TUDPSocket::SetMulticastSendAddress, &TUDPSocket::MulticastSendAddress, false,
     "Set Multicast Send Address succeeded", "Set Multicast Send Address failed"},
    {&TUDPSocket::SetMulticastReceiveAddress, &TUDPSocket::MulticastReceiveAddress, false,
     "Set Multicast Receive Address succeeded", "Set Multicast Receive Address failed"},
};

struct PortSetter {
    void (TUDPSocket::*Set)(const std::string&);
    const char* Failed;
};

// Same order as FPort. Row 0 cannot be checked while the socket is open, and row 1 is also read
// back as a number.
const PortSetter PortSetters[] = {
    {&TUDPSocket::SetInterfacePort, "Set Local Interface Port failed"},
    {&TUDPSocket::SetDestPort, "Set Destination Port failed"},
    {&TUDPSocket::SetMulticastSendPort, "Set Multicast Send Port failed"},
};

class Harness {
  public:
    Harness() {
        // All three events feed one list; the prefix in the message tells them apart. The handlers
        // hold this, so the harness must not move while they are installed.
        FSocket.SetOnError([this](TObject*, const std::string& m) { FReports.push_back(m); });
        FSocket.SetOnHint([this](TObject*, const std::string& m) { FReports.push_back(m); });
        FSocket.SetOnSuccess([this](TObject*, const std::string& m) { FReports.push_back(m); });
    }
    // Closing here lets a late hint still reach FReports, which is destroyed before FSocket
    // because it is declared after it.
    ~Harness() { FSocket.Close(); }

    void Run(FuzzedDataProvider& input) {
        while (input.remaining_bytes() > 0) {
            const uint8_t op = input.ConsumeIntegral<uint8_t>();
            // The top bit silences the handlers, 0x40 makes the socket refuse options in TTL, and
            // the low four bits choose the operation. For example, 0x87 runs silently with which =
            // 7, that is PortSetters[1], the destination port.
            FReporting = (op & 0x80) == 0;
            const std::string text = input.ConsumeRandomLengthString(300);
            const unsigned which = op & 0x0F;
            if (which < 6)
                Address(AddressSetters[which], which, text);
            else if (which < 9)
                Port(PortSetters[which - 6], which - 6, text);
            else if (which < 12)
                TTL(text, (op & 0x40) != 0);
            else if (which < 14)
                OpenOrClose(which == 12);
            else
                ReadEverything();
        }
    }

  private:
    std::string Quad(uint32_t address) {
        in_addr record{};
        record.s_addr = address;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &record, text, sizeof text);
        return text;
    }

    // The stored address, through the getter (the socket is not asked while closed).
    std::optional<uint32_t> StoredAddress(const AddressSetter& setter, size_t which) {
        // While open, the interface address is answered from the model, so comparing it proves
        // nothing in that state.
        if (which == 0 && FOpen) return FAddress[0];
        const std::string text = (FSocket.*setter.Get)();
        in_addr record{};
        // Text that is not a plain dotted quad gives an empty result, which differs from any
        // expected address and so fails the caller's check.
        if (inet_pton(AF_INET, text.c_str(), &record) != 1) return std::nullopt;
        return record.s_addr;
    }

    void Address(const AddressSetter& setter, size_t which, const std::string& text) {
        // Starts from the current value, so each failing path below expects the setter to keep it.
        uint32_t expected = FAddress[which];
        bool succeeds = false;
        bool looksUp = false;
        bool reports = true;
        if (setter.EmptyIsAny && text.empty()) {
            expected = 0;
            reports = false;
        } else if (text == "255.255.255.255") {
            // Matched before conversion, because inet_addr returns the same bits for this valid
            // address as for a failure.
            expected = 0xFFFFFFFFu;
            succeeds = true;
        } else if (text.find('\0') == std::string::npos) {
            const in_addr_t converted = ::inet_addr(text.c_str());
            if (converted != INADDR_NONE) {
                expected = converted;
                succeeds = true;
            } else {
                looksUp = true;
            }
        }
        Apply([&] { (FSocket.*setter.Set)(text); });
        if (FLookups != (looksUp ? 1 : 0)) Fail("name look-up made or skipped wrongly", text);
        if (FReporting) {
            const std::string report =
                std::string(succeeds ? "UDPSocket Success: " : "UDPSocket Error: ") +
                (succeeds ? setter.Succeeded : setter.Failed);
            // Comparing the whole list catches a missing, a wrong and a second report alike.
            if (reports ? FSeen != std::vector<std::string>{report} : !FSeen.empty())
                Fail("address setter reported wrongly", text);
        } else if (!FSeen.empty()) {
            Fail("reported without a handler", text);
        }
        // The model has to be updated before the check: StoredAddress returns this very entry for
        // an open socket's interface address, and the old value would raise a false alarm.
        FAddress[which] = expected;
        if (StoredAddress(setter, which) != expected) Fail("address setter stored wrongly", text);
        if (which == 1 && FSocket.DestAddress_uint32() != expected)
            Fail("destination differs from its text", text);
        FReports.clear();
    }

    void Port(const PortSetter& setter, size_t which, const std::string& text) {
        uint16_t expected = FPort[which];
        const std::optional<int32_t> number = Decimal(text);
        // Empty text is no number to Decimal, yet it is a valid way to set port 0, so it is kept
        // apart from failure.
        const bool fails = !text.empty() && !number;
        if (text.empty()) expected = 0;
        // A number outside the port range is expected to wrap, not fail: "65537" stores 1 and "-1"
        // stores 65535.
        if (number) expected = static_cast<uint16_t>(*number);
        Apply([&] { (FSocket.*setter.Set)(text); });
        const std::vector<std::string> report{std::string("UDPSocket Error: ") + setter.Failed};
        // A port setter is silent on success, unlike an address setter; a report is due only when
        // the text fails and handlers are installed.
        if (FReporting && fails ? FSeen != report : !FSeen.empty())
            Fail("port setter reported wrongly", text);
        FPort[which] = expected;
        std::string stored;
        if (which == 0) {
            if (FOpen) return;  // an open socket answers with its bound port instead
            stored = FSocket.InterfacePort();
        } else {
            stored = which == 1 ? FSocket.DestPort() : FSocket.MulticastSendPort();
        }
        if (stored != std::to_string(expected)) Fail("port setter stored wrongly", text);
        if (which == 1 && FSocket.DestPort_uint16() != expected)
            Fail("destination port differs from its text", text);
        FReports.clear();
    }

    // With the socket open and refusing, the number is stored all the same and the
    // getter falls back to it.
    void TTL(const std::string& text, bool refused) {
        const std::optional<int32_t> number = Decimal(text);
        // Stays set beyond Apply, so that the getter call below is refused too and has to fall
        // back to the stored number.
        OptionsFail = refused;
        Apply([&] { FSocket.SetMulticastSendTTL(text); });
        std::string report;
        if (!number)
            report = "UDPSocket Error: Set Multicast Send TTL (conversion) failed";
        else if (!FOpen)
            report = "UDPSocket Hint: Set Multicast Send TTL (winsock) not possible";
        else if (refused)
            report = "UDPSocket Error: Set Multicast Send TTL (winsock) failed";
        else
            report = "UDPSocket Success: Set Multicast Send TTL (winsock) succeeded";
        if (FReporting ? FSeen != std::vector<std::string>{report} : !FSeen.empty())
            Fail("time-to-live setter reported wrongly", text);
        if (number) FTTL = *number;
        if (FOpen && !refused && SocketTTL != FTTL)
            Fail("time to live not applied to the socket", text);
        const std::string stored = FSocket.MulticastSendTTL();
        OptionsFail = false;
        if (stored != std::to_string(FTTL)) Fail("time-to-live setter stored wrongly", text);
        // An open socket that accepted the number tells it back; after a refusal it
        // tells what it had, and the getter stores that.
        if (FOpen && refused && number) {
            // For example, with 255 in the socket, a refused "7" first reads back as "7"; once
            // options work again the getter gives "255", and the model returns to 255 with it.
            FTTL = SocketTTL;
            if (FSocket.MulticastSendTTL() != std::to_string(FTTL))
                Fail("time to live not read back from the socket", text);
        }
        FReports.clear();
    }

    void OpenOrClose(bool open) {
        if (open) {
            // May run on a socket that is already open; the component must then close the first
            // one, or the count below reaches 2.
            if (!FSocket.Open()) Fail("open failed on the fake table", "");
            FOpen = true;
            if (SocketTTL != FTTL) Fail("open did not apply the stored time to live", "");
        } else {
            FSocket.Close();
            FOpen = false;
        }
        if (OpenSockets != (FOpen ? 1 : 0)) Fail("descriptor leaked or closed twice", "");
        FReports.clear();
    }

    void ReadEverything() {
        for (size_t i = 0; i < 6; ++i)
            if (StoredAddress(AddressSetters[i], i) != FAddress[i])
                Fail("an address changed by itself", "");
        // The results are ignored: with no datagram ever received there is nothing to compare, and
        // the calls only have to run.
        FSocket.SourceAddress();
        FSocket.SourcePort();
        FReports.clear();
    }

    // Runs one setter and records what it caused in FSeen and FLookups. Both sources are cleared
    // first, so nothing from an earlier operation is counted.
    template <typename Call>
    void Apply(Call call) {
        FReports.clear();
        Lookups = 0;
        if (FReporting) {
            call();
        } else {
            // Silence is made by removing the handlers, not by ignoring their calls, so the
            // component's own path without a handler runs. They are put back afterwards for the
            // next operation.
            const TOnError error = FSocket.OnError();
            const TOnHint hint = FSocket.OnHint();
            const TOnSuccess success = FSocket.OnSuccess();
            FSocket.SetOnError(nullptr);
            FSocket.SetOnHint(nullptr);
            FSocket.SetOnSuccess(nullptr);
            call();
            FSocket.SetOnError(error);
            FSocket.SetOnHint(hint);
            FSocket.SetOnSuccess(success);
        }
        FLookups = Lookups;
        FSeen = FReports;
        FReports.clear();
    }

    TUDPSocket FSocket;
    std::vector<std::string> FReports;
    // The reports of the last Apply, kept apart from FReports, which goes on collecting from
    // getters and from Open and Close.
    std::vector<std::string> FSeen;
    int FLookups = 0;
    bool FReporting = true;
    bool FOpen = false;
    // The model's addresses, in network order like inet_addr's result.
    uint32_t FAddress[6] = {0, 0, 0, 0, 0, 0};
    uint16_t FPort[3] = {0, 0, 0};
    // Must equal the component's initial value, since an Open before any TTL operation compares
    // the two.
    int32_t FTTL = 255;
};

}  // namespace
}  // namespace ravelto

using namespace ravelto;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SocketCalls = FakeCalls;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    {
        // The inner scope ends the harness, and with it closes the socket, before the descriptor
        // count is checked.
        Harness harness;
        harness.Run(input);
    }
    if (OpenSockets != 0) std::abort();
    return 0;
}

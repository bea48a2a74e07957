/*
 * Converts IP addresses to and from text with its own parsers and formatters, and resolves host
 * names through Winsock. IpAddress::parse tries IPv4 and then IPv6; the IPv6 code reuses the IPv4
 * code for dotted tails. resolveHost returns a literal at once and starts Winsock only for a real
 * name. The parsers work in local buffers and write to the caller's bytes only on success, so a
 * failed IPv4 attempt leaves nothing behind for the IPv6 one.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>

#include "core/format.h"
#include "platform/net.h"
#include "platform/win32_util.h"

namespace vantrel::platform {

// Address literals are parsed and printed here rather than by Winsock's
// inet_pton/inet_ntop, which accept and print some forms differently from
// the C library on Linux (leading zeros, IPv4 tails). The public-address
// guard must judge the same text the same way on both platforms, so these
// follow the C library's rules exactly.
namespace {

// Gives -1 for a character that is no hex digit, because 0 is itself a digit's value; callers must
// test for >= 0.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly four decimal parts of 0 to 255, no leading zeros.
bool parseV4(std::string_view text, std::uint8_t* out) {
  std::uint8_t parts[4] = {};
  int count = 0;
  bool sawDigit = false;
  unsigned value = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      // A digit after a lone 0 is a leading zero: "0" passes, "01" does not.
      if (sawDigit && value == 0) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return false;
      // A part is counted at its first digit, so count - 1 is the index of the part being read.
      if (!sawDigit) {
        if (++count > 4) return false;
        sawDigit = true;
      }
    } else if (c == '.' && sawDigit) {
      if (count == 4) return false;
      parts[count - 1] = static_cast<std::uint8_t>(value);
      value = 0;
      sawDigit = false;
    } else {
      return false;
    }
  }
  // The last part has no dot after it to store it; a text ending in a dot, such as "1.2.3.", fails
  // here.
  if (count < 4 || !sawDigit) return false;
  parts[3] = static_cast<std::uint8_t>(value);
  std::memcpy(out, parts, 4);
  return true;
}

// Up to eight groups of at most four hex digits, one "::" standing for at
// least one zero group, and an optional dotted IPv4 tail.
bool parseV6(std::string_view text, std::uint8_t* out) {
  std::uint8_t buf[16] = {};
  size_t pos = 0;
  size_t i = 0;
  // Byte offset in buf at which "::" stood, or -1 while none has been seen.
  int gap = -1;
  // A leading colon is valid only as part of "::". Skipping the first lets the loop meet the
  // second with no digits read, which it takes as the gap.
  if (i < text.size() && text[i] == ':') {
    if (i + 1 >= text.size() || text[i + 1] != ':') return false;
    ++i;
  }
  // Start of the current group, kept so that a dotted tail can be read again from its first digit.
  size_t token = i;
  int digits = 0;
  unsigned value = 0;
  while (i < text.size()) {
    char c = text[i++];
    if (int d = hexDigit(c); d >= 0) {
      value = (value << 4) | static_cast<unsigned>(d);
      if (++digits > 4) return false;
      continue;
    }
    if (c == ':') {
      token = i;
      // A colon with no digits before it completes a "::"; a second one would make the length of
      // the gap ambiguous.
      if (digits == 0) {
        if (gap >= 0) return false;
        gap = static_cast<int>(pos);
        continue;
      }
      // A single colon may not end the text: "1::" is accepted through the branch above, "1:" is
      // refused here.
      if (i >= text.size()) return false;
      if (pos + 2 > 16) return false;
      buf[pos++] = static_cast<std::uint8_t>(value >> 8);
      buf[pos++] = static_cast<std::uint8_t>(value);
      digits = 0;
      value = 0;
      continue;
    }
    // The digits before the dot were read as hex, so parseV4 starts over from token. It must
    // consume all remaining text, hence nothing may follow the tail.
    if (c == '.' && pos + 4 <= 16 && parseV4(text.substr(token), buf + pos)) {
      pos += 4;
      digits = 0;
      i = text.size();
      break;
    }
    return false;
  }
  if (digits > 0) {
    if (pos + 2 > 16) return false;
    buf[pos++] = static_cast<std::uint8_t>(value >> 8);
    buf[pos++] = static_cast<std::uint8_t>(value);
  }
  if (gap >= 0) {
    // All eight groups were written out, which leaves no zero group for "::" to stand for.
    if (pos == 16) return false;
    size_t tail = pos - static_cast<size_t>(gap);
    // Moves the groups after the gap to the end and zeroes the space between. For "2001:db8::1",
    // gap is 4 and pos is 6, so the 2 tail bytes go to offset 14 and 10 bytes from offset 4 are
    // cleared.
    std::memmove(buf + 16 - tail, buf + gap, tail);
    std::memset(buf + gap, 0, 16 - tail - static_cast<size_t>(gap));
    pos = 16;
  }
  if (pos != 16) return false;
  std::memcpy(out, buf, 16);
  return true;
}

std::string formatV4(const std::uint8_t* b) { return vantrel::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

// The longest run of two or more zero groups becomes "::" (the first of
// equal runs); IPv4-mapped and IPv4-compatible addresses end in dotted form.
std::string formatV6(const std::uint8_t* b) {
  unsigned words[8];
  for (int i = 0; i < 8; ++i) words[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  int bestBase = -1, bestLen = 0, curBase = -1, curLen = 0;
  for (int i = 0; i < 8; ++i) {
    if (words[i] == 0) {
      if (curBase < 0) curBase = i, curLen = 0;
      ++curLen;
    } else if (curBase >= 0) {
      // The strict comparison keeps the first of two equally long runs.
      if (bestBase < 0 || curLen > bestLen) bestBase = curBase, bestLen = curLen;
      curBase = -1;
    }
  }
  // A run that reaches the last group is not closed inside the loop.
  if (curBase >= 0 && (bestBase < 0 || curLen > bestLen)) bestBase = curBase, bestLen = curLen;
  if (bestBase >= 0 && bestLen < 2) bestBase = -1;

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (bestBase >= 0 && i >= bestBase && i < bestBase + bestLen) {
      // Only one colon is written for the run; the second comes from the next group's separator,
      // or from the check after the loop when the run ends the address.
      if (i == bestBase) out += ':';
      continue;
    }
    if (i != 0) out += ':';
    if (i == 6 && bestBase == 0 &&
        (bestLen == 6 || (bestLen == 7 && words[7] != 1) || (bestLen == 5 && words[5] == 0xffff))) {
      out += formatV4(b + 12);
      return out;
    }
    out += vantrel::format("{:x}", words[i]);
  }
  if (bestBase >= 0 && bestBase + bestLen == 8) out += ':';
  return out;
}

// Winsock must be started once per process before its first call.
int startWinsock() {
  // Initialised by the first caller, even when threads race; a failure is remembered and returned
  // to later callers too.
  static int result = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

}  // namespace

std::string IpAddress::toString() const { return v6 ? formatV6(bytes.data()) : formatV4(bytes.data()); }

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  IpAddress ip;
  if (parseV4(text, ip.bytes.data())) return ip;
  if (parseV6(text, ip.bytes.data())) {
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::unmapV4() const {
  if (!v6) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return std::nullopt;
  }
  if (bytes[10] != 0xff || bytes[11] != 0xff) return std::nullopt;
  IpAddress v4;
  std::memcpy(v4.bytes.data(), bytes.data() + 12, 4);
  return v4;
}

Result<std::vector<IpAddress>> resolveHost(const std::string& host) {
  if (auto literal = IpAddress::parse(host)) return std::vector<IpAddress>{*literal};
  if (int rc = startWinsock(); rc != 0) {
    return fail(vantrel::format("lookup {}: {}", host, win32::errorText(static_cast<DWORD>(rc))));
  }
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  // Restricting the socket type keeps the resolver from repeating an address for each type.
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  int rc = ::GetAddrInfoW(win32::widen(host).c_str(), nullptr, &hints, &list);
  if (rc != 0) return fail(vantrel::format("lookup {}: {}", host, win32::errorText(static_cast<DWORD>(rc))));
  std::vector<IpAddress> out;
  for (ADDRINFOW* ai = list; ai; ai = ai->ai_next) {
    IpAddress ip;
    if (ai->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      std::memcpy(ip.bytes.data(), &sa->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      std::memcpy(ip.bytes.data(), &sa->sin6_addr, 16);
      ip.v6 = true;
    } else {
      continue;
    }
    bool seen = false;
    for (const auto& existing : out) seen = seen || existing == ip;
    if (!seen) out.push_back(ip);
  }
  ::FreeAddrInfoW(list);
  return out;
}

}  // namespace vantrel::platform

// Reference media sources: embedded data URLs and downloads from public
// HTTP(S) servers, with the guard that keeps those downloads away from this
// machine, private networks and reserved ranges.
//
// The guard holds at three points: the address is checked before the
// request, every redirect target is checked before it is followed, and
// every connection resolves its host again and connects only to a checked
// address (so a name that changes its answer between check and connect
// cannot slip through).
//
// Thread-safety: every function may run on any thread; each download has a
// client and connections of its own. The test hooks are process-wide and
// guarded by a mutex.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "http/client.h"
#include "platform/net.h"

namespace vantrel {

// Largest reference medium, decoded or downloaded: 64 MiB.
inline constexpr std::size_t kMaxReferenceMedia = 67108864;

struct MediaBytes {
  std::string bytes;     // empty when the item carries no media
  std::string mimeType;  // never empty when bytes are present
};

// True for the empty address and for addresses of this machine, private
// networks and reserved ranges. An IPv6 form that carries an IPv4 address
// (mapped, translated, IPv4-compatible, NAT64 64:ff9b::/96, 6to4) is judged
// as that IPv4 address.
bool isPrivateIP(const platform::IpAddress& ip);
// The same for an address literal; text that is not one counts as private.
bool isPrivateIP(std::string_view text);

// Fails when `url` may not be fetched: not an http/https URL with a host
// and without user information, a localhost or .local name, a name that
// does not resolve, or any resolved address private.
[[nodiscard]] Status assertPublicRemoteURL(const std::string& url);

// The configuration of the client used for one download: 120 s in total,
// 15 s to connect, no proxy, the connect guard and the redirect guard.
http::ClientConfig publicMediaClientConfig();

// Bytes and MIME type of one reference item: its `dataUrl` when that
// begins with "data:", else a download of its `url`. An item with neither,
// an empty data URL payload and an empty download give empty bytes and no
// error. A data URL's payload is Base64 with or without a ";base64" marker
// (carriage returns and line feeds skipped). A download ends when `ctx` is cancelled (a lost
// lease) or after the client's own time limit.
[[nodiscard]] Result<MediaBytes> mediaBytes(const Context& ctx, const Json& item);

// Name resolution used by the check and by the connect guard.
using Resolver = std::function<Result<std::vector<platform::IpAddress>>(const std::string& host)>;

// Tests only: replaces name resolution (an empty function restores
// platform::resolveHost).
void setResolverForTesting(Resolver resolver);

// Tests only: given the host and the checked address the connect guard has
// chosen, returns the address actually connected to. It runs after every
// check has passed, so tests can reach a fake server on 127.0.0.1 under a
// name that resolves to a public address. An empty function restores the
// default (connect to the checked address).
using DialOverride = std::function<std::string(const std::string& host, const platform::IpAddress& checked)>;
void setDialOverrideForTesting(DialOverride override);

}  // namespace vantrel

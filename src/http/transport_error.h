// A failed transfer told in the user's language. The sentences name what
// went wrong (nothing listens, no answer in time, the name does not resolve,
// the certificate was refused) instead of the transport library's English.
#pragma once

#include <string>

#include "core/error.h"

namespace vantrel::http {

// What kind of failure a transfer ended with; loops use it to tell "the
// other side cannot be reached" from failures the other side reported.
enum class TransportFailureKind {
  refused,      // nothing accepts connections at the address and port
  unreachable,  // no route to the host, or the connection could not be made
  timedOut,
  nameNotResolved,
  certificate,  // the server's certificate was not accepted
  tls,          // the secure connection could not be set up
  connectionLost,
  other,
};

// Attached to the error of every failed transfer; find it with
// as<TransportFailure>(err).
struct TransportFailure {
  TransportFailureKind kind = TransportFailureKind::other;
  int curlCode = 0;
};

// The one rule for "the peer is not there": `err` holds a transfer that
// ended before it reached anyone (no connection could be made, in time or
// at all, or the name did not resolve). Nothing of the request was sent, so
// it may be sent again, and the next request to that peer fails the same
// way until it is back. Any other failure may have reached the peer.
bool peerUnreachable(const Error& err);

// The innermost error of `err` that carries a TransportFailure (its
// message is the sentence), or nullptr when it holds none.
const Error* transportCause(const Error& err);

// The sentence that tells why a transfer failed (the innermost error that
// carries a TransportFailure), or the whole message when it holds none.
std::string transportSentence(const Error& err);

// The message of `err` with the request line of a failed transfer
// ("Post \"http://...\"：") left out, so the user reads the sentence
// without the transport's own words; the message unchanged when it holds
// no such line.
std::string withoutRequestLine(const Error& err);

// The error for a transfer that ended with libcurl's `curlCode`; `osErrno`
// is the socket error curl saw (0 when none), `detail` curl's own text,
// which is English and not shown: a failure without a sentence of its own
// names curl's code in a Chinese one.
Error transportFailure(int curlCode, long osErrno, const std::string& detail);

}  // namespace vantrel::http

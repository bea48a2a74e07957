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

// The error for a transfer that ended with libcurl's `curlCode`; `osErrno`
// is the socket error curl saw (0 when none), `detail` curl's own text,
// kept only for failures without a sentence of their own.
Error transportFailure(int curlCode, long osErrno, const std::string& detail);

}  // namespace vantrel::http

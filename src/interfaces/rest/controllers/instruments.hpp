#pragma once
// What the handlers count for the metrics listener. A default-made set
// points at nothing and counts nothing (tests, metrics off).
#include <array>
#include <cstddef>
#include <string_view>

#include "base/metrics.hpp"

namespace quillmesh::interfaces::rest::controllers {

struct Instruments {
  // Kinds of inbound signalling message; "other" is a well-formed message of
  // a type we do not handle, "invalid" one whose type could not be read.
  enum Kind : std::size_t { Join, Leave, Ping, Offer, Answer, IceCandidate, Other, Invalid, kKinds };
  static Kind kindOf(std::string_view type);

  enum LoginResult : std::size_t { LoginOK, LoginBadCredentials, LoginThrottled, kLoginResults };
  // Requests turned away before their work: the password line was full, or
  // a sign-in or room-creation limit refused them.
  enum Rejection : std::size_t { RejectedBusy, RejectedThrottled, kRejections };

  std::array<base::metrics::Counter*, kKinds> received{};
  base::metrics::Gauge* sessions = nullptr;
  base::metrics::Counter* relayed = nullptr;
  base::metrics::Counter* dropped = nullptr;
  base::metrics::Counter* joins = nullptr;
  base::metrics::Counter* leaves = nullptr;
  std::array<base::metrics::Counter*, kLoginResults> logins{};
  std::array<base::metrics::Counter*, kRejections> rejected{};
};

inline void count(base::metrics::Counter* c) {
  if (c) c->inc();
}

}  // namespace quillmesh::interfaces::rest::controllers

// Conversion of the host's envelope object tree into a nimbet.v1 Envelope.
//
// Reads the host's objects by attribute access in a fixed order (spans, then
// state snapshots, then the header; within each object the order of its
// attribute table), so that with several wrong attributes the first in that
// order is the one reported. The exception of the first failed read or
// conversion (AttributeError, TypeError, OverflowError, or whatever the
// host's own properties and iterators raise) is left set unchanged.
//
// Payloads given as `bytes` objects are not copied: the Envelope's payload
// views their contents, and the caller's `held` list receives a strong
// reference to each such object. A `bytes` object cannot change, and the
// reference keeps it alive even when another thread replaces the host's
// attribute while the lock is released, so the Envelope stays valid exactly
// as long as `held` lives. Any other payload value is copied.
//
// Must be called with the interpreter lock held. The returned Envelope holds
// no Python objects and may be used, moved and destroyed without the lock;
// `held` must outlive every use of it and is destroyed with the lock held.
#pragma once

#include <Python.h>

#include <optional>
#include <vector>

#include "codec/envelope.h"
#include "kit.h"

namespace nimbet::py {

// The Envelope built from `envelope`, or nullopt with a Python exception set;
// nothing of a partly built envelope survives a failure (`held` may still
// hold references then; they are released with it).
std::optional<envelope::Envelope> envelope_to_proto(PyObject* envelope, std::vector<Ref>& held);

}  // namespace nimbet::py

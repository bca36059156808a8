// Conversion of the host's envelope object tree into a nimbet.v1 Envelope.
//
// Reads the host's objects by attribute access in a fixed order (spans, then
// state snapshots, then the header; within each object the order of its
// attribute table), so that with several wrong attributes the first in that
// order is the one reported. The exception of the first failed read or
// conversion (AttributeError, TypeError, OverflowError, or whatever the
// host's own properties and iterators raise) is left set unchanged.
//
// Must be called with the interpreter lock held. The returned Envelope holds
// no Python objects and may be used without the lock.
#pragma once

#include <Python.h>

#include <optional>

#include "codec/envelope.h"

namespace nimbet::py {

// The Envelope built from `envelope`, or nullopt with a Python exception set;
// nothing of a partly built envelope survives a failure.
std::optional<envelope::Envelope> envelope_to_proto(PyObject* envelope);

}  // namespace nimbet::py

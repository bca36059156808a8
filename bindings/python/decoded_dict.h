// The decoded dictionaries of `decode_envelope_py` and `decode_otlp_traces`,
// derived from the message descriptions (codec/message.h): one walk turns a
// decoded message into a dict whose keys are the field names, in field-number
// order, each value converted by its kind:
//   string -> str; bytes -> bytes (or hex text, per view); integers and
//   enumerations -> int; float and double -> float; bool -> bool; repeated
//   strings and enumerations -> list; a set message -> dict (an unset one is
//   left out); repeated messages -> list of dicts; the set member of a oneof
//   -> its member name; map<string,int32> -> dict; AnyValue -> its value;
//   a KeyValue list -> the view's KeyValuesForm (decoded_values.h).
// A view (one per decoded form) changes that only where it says so:
//   - `kMessages`: per message, the fields left out ("omit") and the dict
//     order of the fields that do not follow field-number order ("order";
//     the fields not named there come after, in field-number order);
//   - `kFields`: per field, another key, {} for an unset message, the
//     vocabulary name instead of an enumeration number, or a repeated message
//     shown as the list of one of its fields.
// A field added to a message is therefore decoded under its own name with no
// edit here. Every name a view gives must exist: the walk refuses to compile
// otherwise.
//
// A view is a type with
//   static constexpr MessageRule kMessages[];  static constexpr FieldRule kFields[];
//   static constexpr bool kBytesAsHex;  static constexpr KeyValuesForm kKeyValues;
// Call with the interpreter lock held.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "codec/message.h"
#include "decoded_values.h"
#include "kit.h"

namespace nimbet::py::decoded {

// How one field is shown, when not by its kind.
enum class Form : std::uint8_t {
  kByKind,
  kEmptyWhenAbsent,  // a message field: {} when unset instead of no key
  kName,             // an enumeration (or packed enumerations): `name(number)` as str
  kPluck,            // a repeated message: the list of its field `pluck`
};

struct MessageRule {
  std::string_view message;  // Description<M>::kName
  std::string_view omit = {};   // space-separated field (or oneof member) names
  std::string_view order = {};  // space-separated field names, in dict order
};

struct FieldRule {
  std::string_view message;
  std::string_view field;
  std::string_view key = {};  // the dict key, when not the field name
  Form form = Form::kByKind;
  std::string (*name)(std::int32_t) = nullptr;  // kName
  std::string_view pluck = {};                  // kPluck
};

namespace internal {

using proto::Description;
using proto::Kind;

// Position of `name` among the space-separated words of `list`, or npos.
constexpr std::size_t WordIndex(std::string_view list, std::string_view name) {
  std::size_t index = 0;
  while (!list.empty()) {
    const std::size_t end = list.find(' ');
    if (list.substr(0, end) == name) return index;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
    ++index;
  }
  return std::string_view::npos;
}

template <class View>
constexpr MessageRule MessageRuleFor(std::string_view message) {
  for (const MessageRule& rule : View::kMessages) {
    if (rule.message == message) return rule;
  }
  return {message, {}, {}};
}

template <class View>
constexpr FieldRule FieldRuleFor(std::string_view message, std::string_view field) {
  for (const FieldRule& rule : View::kFields) {
    if (rule.message == message && rule.field == field) return rule;
  }
  return {message, field};
}

template <class View>
constexpr bool Omitted(std::string_view message, std::string_view field) {
  return WordIndex(MessageRuleFor<View>(message).omit, field) != std::string_view::npos;
}

template <class M>
inline constexpr std::size_t kEntries = std::tuple_size_v<decltype(Description<M>::kFields)>;

// The field (or oneof) names of M's description, in description order.
template <class M>
constexpr std::array<std::string_view, kEntries<M>> EntryNames() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
      Description<M>::kFields);
}

// The description entries of M that the view shows, in dict order.
template <class View, class M>
struct Layout {
  static constexpr auto kNames = EntryNames<M>();
  static constexpr MessageRule kRule = MessageRuleFor<View>(Description<M>::kName);

  static constexpr auto Compute() {
    std::array<std::size_t, kEntries<M>> order{};
    std::size_t n = 0;
    for (std::size_t word = 0; word < kEntries<M>; ++word) {
      for (std::size_t i = 0; i < kEntries<M>; ++i) {
        if (WordIndex(kRule.order, kNames[i]) == word &&
            WordIndex(kRule.omit, kNames[i]) == std::string_view::npos) {
          order[n++] = i;
        }
      }
    }
    for (std::size_t i = 0; i < kEntries<M>; ++i) {
      if (WordIndex(kRule.order, kNames[i]) == std::string_view::npos &&
          WordIndex(kRule.omit, kNames[i]) == std::string_view::npos) {
        order[n++] = i;
      }
    }
    return std::pair{order, n};
  }
  static constexpr auto kOrder = Compute().first;
  static constexpr std::size_t kShown = Compute().second;
};

// True when every word of `list` names an entry (or, with `members`, a
// oneof member) of M.
template <class M>
constexpr bool AllNamed(std::string_view list, bool members) {
  while (!list.empty()) {
    const std::size_t end = list.find(' ');
    const std::string_view word = list.substr(0, end);
    bool found = false;
    std::apply(
        [&](const auto&... f) {
          ((found = found || f.name == word), ...);
          if (members) {
            auto member = [&](const auto& entry) {
              if constexpr (requires { entry.alts; }) {
                std::apply([&](const auto&... alt) { ((found = found || alt.name == word), ...); },
                           entry.alts);
              }
            };
            (member(f), ...);
          }
        },
        Description<M>::kFields);
    if (!found) return false;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return true;
}

// True when every rule the view gives for message M names its fields.
template <class View, class M>
constexpr bool RulesNameFields() {
  constexpr MessageRule rule = MessageRuleFor<View>(Description<M>::kName);
  if (!AllNamed<M>(rule.omit, true) || !AllNamed<M>(rule.order, false)) return false;
  for (const FieldRule& f : View::kFields) {
    if (f.message == Description<M>::kName && !AllNamed<M>(f.field, true)) return false;
  }
  return true;
}

// AnyValue and KeyValue (of either schema) are leaves with their own
// conversions (decoded_values.h).
template <class T>
concept AnyValueLike = requires { T::kKvlist; };
template <class T>
concept KeyValueLike = requires(const T& kv) {
  kv.key;
  kv.value->value.index();
};

// True when the message named `name` is M or a message M's dicts can contain
// (AnyValue and KeyValue aside).
template <class M>
constexpr bool Reaches(std::string_view name);

template <class Sub>
constexpr bool SubReaches(std::string_view name) {
  if constexpr (AnyValueLike<Sub> || KeyValueLike<Sub>) {
    return false;
  } else {
    return Reaches<Sub>(name);
  }
}
template <class F>
constexpr bool EntryReaches(const F&, std::string_view) {
  return false;
}
template <class M, class Sub>
constexpr bool EntryReaches(const proto::MessageField<M, Sub>&, std::string_view name) {
  return SubReaches<Sub>(name);
}
template <class M, class Sub>
constexpr bool EntryReaches(const proto::RepeatedMessageField<M, Sub>&, std::string_view name) {
  return SubReaches<Sub>(name);
}
template <std::size_t I, class Sub>
constexpr bool EntryReaches(const proto::MessageAlt<I, Sub>&, std::string_view name) {
  return SubReaches<Sub>(name);
}
template <class M, class V, class... Alts>
constexpr bool EntryReaches(const proto::OneofField<M, V, Alts...>& f, std::string_view name) {
  return std::apply([&](const auto&... alt) { return (EntryReaches(alt, name) || ...); }, f.alts);
}

template <class M>
constexpr bool Reaches(std::string_view name) {
  return Description<M>::kName == name ||
         std::apply([&](const auto&... f) { return (EntryReaches(f, name) || ...); },
                    Description<M>::kFields);
}

// True when every rule of the view is about a message under Root.
template <class View, class Root>
constexpr bool RulesReachable() {
  for (const MessageRule& rule : View::kMessages) {
    if (!Reaches<Root>(rule.message)) return false;
  }
  for (const FieldRule& rule : View::kFields) {
    if (!Reaches<Root>(rule.message)) return false;
  }
  return true;
}

// One decode call's state.
struct Walk {
  KeyCache keys;
};

template <class View, class M>
PyObject* MessageToPy(Walk& walk, const M& m);

inline constexpr std::size_t kNoMember = std::size_t(-1);

// The dict key of a field: built once, interned, kept for the process (a
// name from the schema, never captured data).
// The name of entry I of M's description, or of member J of that oneof.
template <class M, std::size_t I, std::size_t J>
constexpr std::string_view EntryName() {
  if constexpr (J == kNoMember) {
    return std::get<I>(Description<M>::kFields).name;
  } else {
    return std::get<J>(std::get<I>(Description<M>::kFields).alts).name;
  }
}

template <class View, class M, std::size_t I, std::size_t J = kNoMember>
PyObject* Key() {
  static PyObject* key = nullptr;
  if (key == nullptr) {
    constexpr std::string_view name = EntryName<M, I, J>();
    constexpr FieldRule rule = FieldRuleFor<View>(Description<M>::kName, name);
    constexpr std::string_view text = rule.key.empty() ? name : rule.key;
    key = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (key != nullptr) PyUnicode_InternInPlace(&key);
  }
  return key;
}

// Steals `value`; false with an exception set when it is null or the insert fails.
inline bool PutValue(PyObject* dict, PyObject* key, PyObject* value) {
  Ref v = Ref::Steal(value);
  return v && key != nullptr && PyDict_SetItem(dict, key, v.get()) == 0;
}

template <class View, Kind K, class T>
PyObject* ScalarToPy(const T& v, const FieldRule& rule) {
  if constexpr (K == Kind::kString) {
    return Str(v);
  } else if constexpr (K == Kind::kBytes) {
    if constexpr (View::kBytesAsHex) {
      return Hex(v);
    } else {
      return Bytes(v);
    }
  } else if constexpr (K == Kind::kBool) {
    return Bool(v);
  } else if constexpr (K == Kind::kFloat || K == Kind::kDouble) {
    return Float(v);
  } else if constexpr (K == Kind::kEnum) {
    if (rule.form == Form::kName) return Str(rule.name(v));
    return Int(v);
  } else {
    return Int(v);
  }
}

// A set message (or AnyValue) as its Python value.
template <class View, class Sub>
PyObject* SubToPy(Walk& walk, const Sub& sub) {
  if constexpr (AnyValueLike<Sub>) {
    return AnyValueToPy(sub);
  } else {
    return MessageToPy<View>(walk, sub);
  }
}

template <Kind K, class M, class T>
constexpr Kind KindOf(const proto::ScalarField<K, M, T>&) {
  return K;
}
template <std::size_t I, Kind K>
constexpr Kind KindOf(const proto::ScalarAlt<I, K>&) {
  return K;
}

// Index of the field named `name` in M's description.
template <class M>
constexpr std::size_t EntryIndex(std::string_view name) {
  constexpr auto names = EntryNames<M>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::string_view::npos;
}

// Member J of the oneof at description index I, when it is the set one.
template <class View, class M, std::size_t I, std::size_t J, class V>
bool PutMember(Walk& walk, PyObject* dict, const V& v) {
  constexpr auto& alt = std::get<J>(std::get<I>(Description<M>::kFields).alts);
  constexpr std::size_t index = proto::internal::AltIndex(alt);
  if constexpr (Omitted<View>(Description<M>::kName, alt.name)) {
    return true;
  } else {
    if (v.index() != index) return true;
    PyObject* value;
    if constexpr (requires { KindOf(alt); }) {
      constexpr FieldRule rule = FieldRuleFor<View>(Description<M>::kName, alt.name);
      value = ScalarToPy<View, KindOf(alt)>(std::get<index>(v), rule);
    } else {
      value = SubToPy<View>(walk, std::get<index>(v));
    }
    return PutValue(dict, Key<View, M, I, J>(), value);
  }
}

// A repeated field's list (or, for a KeyValue list, the view's form).
template <class View, class M, std::size_t I, class Element>
PyObject* RepeatedToPy(Walk& walk, const std::vector<Element>& v) {
  constexpr auto& f = std::get<I>(Description<M>::kFields);
  constexpr FieldRule rule = FieldRuleFor<View>(Description<M>::kName, f.name);
  if constexpr (std::is_same_v<Element, std::string>) {
    return List(v, [](const std::string& s) { return Str(s); });
  } else if constexpr (std::is_same_v<Element, std::int32_t>) {
    if constexpr (rule.form == Form::kName) {
      constexpr auto name = rule.name;
      return List(v, [](std::int32_t n) { return Str(name(n)); });
    } else {
      return List(v, [](std::int32_t n) { return Int(n); });
    }
  } else if constexpr (KeyValueLike<Element>) {
    return KeyValuesToPy<View::kKeyValues>(v, walk.keys);
  } else if constexpr (rule.form == Form::kPluck) {
    constexpr std::size_t at = EntryIndex<Element>(rule.pluck);
    static_assert(at != std::string_view::npos, "kPluck names no field of the element");
    constexpr auto& sub = std::get<at>(Description<Element>::kFields);
    return List(v, [&](const Element& e) {
      return ScalarToPy<View, KindOf(sub)>(e.*sub.member, FieldRule{});
    });
  } else {
    return List(v, [&](const Element& e) { return MessageToPy<View>(walk, e); });
  }
}

// The field (or oneof) at description index I, put into `dict` unless the
// dict leaves it out. False with an exception set on failure.
template <class View, class M, std::size_t I>
bool PutEntry(Walk& walk, PyObject* dict, const M& m) {
  constexpr auto& f = std::get<I>(Description<M>::kFields);
  constexpr FieldRule rule = FieldRuleFor<View>(Description<M>::kName, f.name);
  const auto& v = m.*f.member;
  if constexpr (requires { f.alts; }) {
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(f.alts)>>;
    return [&]<std::size_t... J>(std::index_sequence<J...>) {
      return (PutMember<View, M, I, J>(walk, dict, v) && ...);
    }(std::make_index_sequence<n>{});
  } else {
    PyObject* value;
    if constexpr (requires { KindOf(f); }) {
      value = ScalarToPy<View, KindOf(f)>(v, rule);
    } else if constexpr (requires { v.has_value(); }) {
      if (v) {
        value = SubToPy<View>(walk, *v);
      } else if constexpr (rule.form == Form::kEmptyWhenAbsent) {
        value = PyDict_New();
      } else {
        return true;
      }
    } else if constexpr (requires { v.begin()->second; }) {
      // map<string, int32>
      Ref d = Ref::Steal(PyDict_New());
      if (!d) return false;
      for (const auto& [key, count] : v) {
        Ref k = Ref::Steal(Str(key));
        if (!k || !PutValue(d.get(), k.get(), Int(count))) return false;
      }
      value = d.release();
    } else {
      value = RepeatedToPy<View, M, I>(walk, v);
    }
    return PutValue(dict, Key<View, M, I>(), value);
  }
}

template <class View, class M>
PyObject* MessageToPy(Walk& walk, const M& m) {
  static_assert(RulesNameFields<View, M>(), "a decoded-dict rule names no field of this message");
  using L = Layout<View, M>;
  Ref d = Ref::Steal(PyDict_New());
  if (!d) return nullptr;
  const bool ok = [&]<std::size_t... K>(std::index_sequence<K...>) {
    return (PutEntry<View, M, L::kOrder[K]>(walk, d.get(), m) && ...);
  }(std::make_index_sequence<L::kShown>{});
  return ok ? d.release() : nullptr;
}

}  // namespace internal

// The decoded dict of `m` as `View` shows it; nullptr with an exception set
// on failure. `m` must outlive nothing: the call keeps no reference to it.
template <class View, class M>
PyObject* ToDict(const M& m) {
  static_assert(internal::RulesReachable<View, M>(), "a decoded-dict rule names no message here");
  internal::Walk walk;
  return internal::MessageToPy<View>(walk, m);
}

}  // namespace nimbet::py::decoded

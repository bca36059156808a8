// OpenAI Realtime sessions: the LLM calls inside one WebSocket.
//
// A Realtime client holds one WebSocket per session and both peers exchange
// JSON events. The session's settings come from "session.created" and
// "session.updated" (server) and "session.update" (client); conversation
// items are added by the client ("conversation.item.create") and echoed by
// the server ("conversation.item.created" in the beta API,
// "conversation.item.added"/"conversation.item.done" now); each answer is a
// response whose text, transcript and audio arrive as deltas and whose
// "response.done" carries the output items and the usage. Both the current
// event names ("response.output_text.delta",
// "response.output_audio_transcript.delta", "response.output_audio.delta")
// and the beta ones ("response.text.delta", "response.audio_transcript.delta",
// "response.audio.delta") are read.
//
// Each "response.done" is one call: provider "openai" ("azure.ai.openai" for
// Azure hosts and /openai/ targets), operation "chat", the model of the
// session or of the target's `model` (Azure: `deployment`) query parameter,
// the usage, the output items as one assistant message (message text and
// audio transcripts as text parts, function calls as tool calls), the items
// added to the conversation since the previous response as input messages,
// and the session instructions (or those "response.create" gave for that
// response) as system instructions.
//
// Audio never leaves as data: where a message held audio, an
// {"modality":"audio","size_bytes":N,"type":"audio"} part says so with the
// number of decoded bytes (estimated from the message length when the base64
// was cut by the sample), and the events kept as the call's payload have
// every audio field emptied.
//
// Messages are samples (at most ws_sample_bytes): an event longer than its
// sample is read as far as it goes (common/json_prefix.h), never as a
// corrupt event.
//
// Thread-safety: a session has no locks; calls on one must be serialised.
// Memory: the pending conversation items, the parts being gathered from
// deltas and the ids, transcripts and audio sizes of items (each at most
// kMaxPendingItems, each read from one sample); the text gathered from deltas
// and the two payload texts, each bounded by max_body_bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/limits.h"
#include "protocol/semantic/llm_semantics.h"

namespace nimbet::semantic {

struct RealtimeCall {
  LlmSemantics semantics;
  // The events of each side since the previous call, one canonical JSON
  // text per line, audio fields emptied. `semantics.decoded_response` holds
  // the server's.
  std::string client_events;
  // The error type of a failed response ("status":"failed").
  std::optional<std::string> error_type;
};

class RealtimeSession {
 public:
  // `host`: the upgrade request's Host; `target`: its request target (path
  // and query). Fields of `limits` used: max_body_bytes.
  RealtimeSession(std::string_view host, std::string_view target, const Limits& limits);

  // True for the targets of the Realtime API: a path ending in /v1/realtime
  // (OpenAI), /openai/realtime or /openai/v1/realtime (Azure OpenAI).
  static bool IsRealtimeTarget(std::string_view target);

  // Reads one data message of the session. `length` is the whole message's
  // length (its sample, `message`, may be shorter). Returns the calls that
  // "response.done" events in it completed. On a target that is not a
  // Realtime endpoint, the first JSON event decides: the session follows
  // when its "type" is a Realtime event type, else it stops for good.
  std::vector<RealtimeCall> Feed(bool from_client, std::string_view message, std::uint64_t length);

  // Recognised as a Realtime session (by target or by its events).
  bool recognised() const { return state_ == State::kFollowing; }

  static constexpr std::size_t kMaxPendingItems = 1024;

 private:
  enum class State : std::uint8_t { kUndecided, kFollowing, kNotRealtime };

  // A conversation item, kept with its audio fields emptied.
  struct Item {
    std::string id;
    JsonValue value;
    std::uint64_t audio_bytes = 0;  // the audio it held
  };
  // Text, transcript and audio bytes of one content part of a response,
  // gathered from its deltas.
  struct Gathered {
    std::string text;
    std::string transcript;
    std::uint64_t audio_bytes = 0;
  };
  using PartKey = std::pair<std::string, std::int64_t>;  // item id, content index

  void ReadClientEvent(std::string_view type, const JsonValue& event, std::uint64_t audio_bytes);
  void ReadServerEvent(std::string_view type, const JsonValue& event, std::uint64_t audio_bytes,
                       std::vector<RealtimeCall>& calls);
  void ReadSession(const JsonValue& session, bool from_server);
  void AddItem(std::vector<Item>& items, const JsonValue& item);
  // The deltas gathered for the event's item and content index; null when
  // kMaxPendingItems parts are gathered already.
  Gathered* GatheredFor(const JsonValue& event);
  // Appends the event's "delta" text to the gathered part's `text`.
  void Gather(const JsonValue& event, std::string Gathered::* text);
  RealtimeCall BuildCall(const JsonValue& response);
  void AppendEvent(std::string& out, const JsonValue& event);

  Limits limits_;
  State state_ = State::kUndecided;
  std::string provider_;
  std::optional<std::string> query_model_;
  std::optional<std::string> client_model_;
  std::optional<std::string> session_model_;
  std::optional<std::string> instructions_;
  std::optional<std::string> response_instructions_;  // of the next response only
  std::optional<double> temperature_;
  std::optional<std::int64_t> max_output_tokens_;

  std::vector<Item> client_items_;  // created by the client since the last call
  std::vector<Item> server_items_;  // announced by the server since the last call
  std::vector<std::string> output_ids_;  // items the current responses produce
  std::map<std::string, std::string> transcripts_;     // input audio item -> transcript
  std::map<std::string, std::uint64_t> item_audio_;    // committed item -> audio bytes
  std::uint64_t appended_audio_ = 0;                   // input buffer since its commit
  std::map<PartKey, Gathered> gathered_;
  std::vector<PartKey> gathered_order_;
  std::size_t gathered_bytes_ = 0;

  std::string client_events_;
  std::string server_events_;
};

}  // namespace nimbet::semantic

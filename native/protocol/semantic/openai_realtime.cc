/*
 * Follows one Realtime WebSocket session, message by message, and turns each response.done into a
 * RealtimeCall. Feed parses each sample with ParseJsonPrefix and hands it to ReadClientEvent or
 * ReadServerEvent. It then empties the event's audio and appends it as a canonical JSON line to
 * the pending client or server event text. The readers build up per-turn state: conversation
 * items, output item ids, deltas gathered by item id and content index, transcripts and committed
 * audio sizes. Session settings sit alongside that state and persist across turns. BuildCall reads
 * all of it to fill LlmSemantics and then clears the per-turn state, so the next call only sees
 * what arrived after.
 */
#include "protocol/semantic/openai_realtime.h"

#include <algorithm>

#include "common/json_prefix.h"
#include "protocol/semantic/message_parts.h"

namespace nimbet::semantic {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::optional<std::string> StringOf(const JsonValue& v) {
  if (auto s = v.AsString()) return std::string(*s);
  return std::nullopt;
}

// The value of query parameter `name` in `target`, percent-decoding left
// out: model and deployment names do not need it.
std::optional<std::string> QueryParam(std::string_view target, std::string_view name) {
  // Only the query after the first '?' is searched, cut at any '#'. Pairs are split on '&', and
  // the first whose key equals `name` wins. For "/v1/realtime?x=1&model=m#f" and name "model", the
  // result is "m".
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    // A bare key with no '=' never matches, so "?model&model=m" still yields "m". An empty value
    // ("model=") yields an empty string, not nullopt.
    if (pair.substr(0, eq) == name && eq != std::string_view::npos) {
      return std::string(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

std::string_view PathOf(std::string_view target) {
  // find_first_of returns npos when neither '?' nor '#' occurs, and substr then keeps the whole
  // target.
  return target.substr(0, target.find_first_of("?#"));
}

// The event types a Realtime peer sends, by their families.
bool IsRealtimeEventType(std::string_view type) {
  // Matching is by prefix only, so any type beginning with one of these families counts, whether
  // or not that exact event exists.
  for (std::string_view family : {"session.", "conversation.", "response.", "input_audio_buffer.",
                                  "output_audio_buffer.", "transcription_session.",
                                  "rate_limits."}) {
    if (StartsWith(type, family)) return true;
  }
  return false;
}

// The decoded size of base64 text (RFC 4648): three bytes per four
// characters, less the padding.
std::uint64_t Base64DecodedBytes(std::string_view b64) {
  std::size_t n = b64.size();
  std::size_t pad = 0;
  // At most two trailing '=' are stripped; `pad` only bounds the loop.
  while (n > 0 && pad < 2 && b64[n - 1] == '=') {
    --n;
    ++pad;
  }
  // Each full group of four gives three bytes, and a trailing group of two or three characters
  // gives one or two. For eight characters ending in one '=', n becomes 7: 7/4*3 = 3, plus 7%4-1 =
  // 2, so 5 bytes. A lone leftover character adds nothing.
  return n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1);
}

// Whether the string whose text starts at `at` in `json` is the value of a
// member named `key` ("key" : "...).
bool IsMemberValue(std::string_view json, std::size_t at, std::string_view key) {
  // Walks backwards from the opening quote: optional whitespace, a ':', more whitespace, and then
  // the quoted key must end exactly there. With `at` just past the value's quote in {"type" :
  // "respo, the colon and "type" are found and the result is true.
  if (at == 0) return false;
  std::size_t i = at - 1;  // the opening quote
  auto skip_space_back = [&] {
    while (i > 0 && (json[i - 1] == ' ' || json[i - 1] == '\t' || json[i - 1] == '\n' ||
                     json[i - 1] == '\r')) {
      --i;
    }
  };
  skip_space_back();
  if (i == 0 || json[i - 1] != ':') return false;
  --i;
  skip_space_back();
  const std::string quoted = "\"" + std::string(key) + "\"";
  // The size check keeps the substr start from wrapping below zero when the key would begin before
  // the text.
  return i >= quoted.size() && json.substr(i - quoted.size(), quoted.size()) == quoted;
}

// Events whose member `delta` is audio rather than text.
bool IsAudioDelta(std::string_view type) {
  return type == "response.output_audio.delta" || type == "response.audio.delta";
}

// Empties every audio field of an event: any member named "audio" holding a
// string, and an audio delta's "delta".
void EmptyAudio(JsonValue& v, bool audio_delta) {
  // Only the top level can treat "delta" as audio, because every recursive call passes false and a
  // nested "delta" string is kept. A non-string "audio" member is descended into rather than
  // emptied.
  if (JsonValue::Object* members = v.AsObject()) {
    for (auto& [key, value] : *members) {
      if (value.is_string() && (key == "audio" || (audio_delta && key == "delta"))) {
        value = JsonValue::String("");
      } else {
        EmptyAudio(value, false);
      }
    }
  } else if (JsonValue::Array* items = v.AsArray()) {
    for (JsonValue& item : *items) EmptyAudio(item, false);
  }
}

Part AudioPart(std::uint64_t bytes) {
  JsonValue part = JsonValue::MakeObject();
  part.Set("modality", JsonValue::String("audio"));
  part.Set("size_bytes", JsonValue::Uint(bytes));
  part.Set("type", JsonValue::String("audio"));
  return part;
}

// The audio an item's content holds, in decoded bytes.
std::uint64_t AudioBytesOf(const JsonValue& item) {
  std::uint64_t bytes = 0;
  // Content parts whose "audio" is missing or not a string add nothing, since the empty text
  // decodes to zero bytes.
  if (const JsonValue::Array* content = item["content"].AsArray()) {
    for (const JsonValue& c : *content) {
      bytes += Base64DecodedBytes(c["audio"].AsString().value_or(""));
    }
  }
  return bytes;
}

bool IsTextContent(std::string_view type) {
  return type == "input_text" || type == "output_text" || type == "text";
}
bool IsAudioContent(std::string_view type) {
  return type == "input_audio" || type == "output_audio" || type == "audio";
}

}  // namespace

RealtimeSession::RealtimeSession(std::string_view host, std::string_view target,
                                 const Limits& limits)
    : limits_(limits) {
  // Azure is recognised either by a host suffix appearing anywhere in the host or by a path under
  // /openai/. That decides both the provider name and whether `deployment` may stand in for a
  // missing `model` parameter.
  const std::string_view path = PathOf(target);
  const bool azure = host.find(".azure.com") != std::string_view::npos ||
                     host.find(".azure.us") != std::string_view::npos ||
                     StartsWith(path, "/openai/");
  provider_ = azure ? "azure.ai.openai" : "openai";
  query_model_ = QueryParam(target, "model");
  if (!query_model_ && azure) query_model_ = QueryParam(target, "deployment");
  // A known Realtime target is followed from the start. Any other target stays kUndecided until
  // Feed reads its first JSON object event.
  if (IsRealtimeTarget(target)) state_ = State::kFollowing;
}

bool RealtimeSession::IsRealtimeTarget(std::string_view target) {
  std::string_view path = PathOf(target);
  // One trailing slash is dropped, so "/v1/realtime/" matches; the query and fragment never take
  // part.
  if (EndsWith(path, "/")) path.remove_suffix(1);
  // /openai/v1/realtime ends like OpenAI's own.
  return EndsWith(path, "/v1/realtime") || EndsWith(path, "/openai/realtime");
}

std::vector<RealtimeCall> RealtimeSession::Feed(bool from_client, std::string_view message,
                                                std::uint64_t length) {
  std::vector<RealtimeCall> calls;
  // kNotRealtime is final: once the first event has decided against Realtime, every later message
  // is ignored without parsing.
  if (state_ == State::kNotRealtime) return calls;
  // The sample may end mid-event; cut_string_at reports where a string that was cut short began. A
  // message that is not a JSON object returns no calls and does not decide the state.
  std::optional<JsonPrefix> read = ParseJsonPrefix(message);
  if (!read || !read->value.is_object()) return calls;
  JsonValue& event = read->value;
  // A type cut by the sample names no event ("respo" is not "response.done").
  if (read->cut_string_at && IsMemberValue(message, *read->cut_string_at, "type")) return calls;
  const std::optional<std::string> type = StringOf(event["type"]);
  if (state_ == State::kUndecided) {
    // The first readable object decides for good: it must carry a string "type" with a Realtime
    // family prefix. So an object without a type ends following on an undecided target.
    state_ = type && IsRealtimeEventType(*type) ? State::kFollowing : State::kNotRealtime;
    if (state_ == State::kNotRealtime) return calls;
  }
  // On a followed session, an event without a string type is dropped entirely, not even kept as
  // payload.
  if (!type) return calls;

  // The audio this event carries, in decoded bytes. When the sample cut the
  // base64 text itself, the text runs to the message's end but for the
  // closing quote and brace (the API writes audio as an event's last member).
  const bool audio_delta = IsAudioDelta(*type);
  const std::string_view audio_member = audio_delta ? "delta" : "audio";
  std::uint64_t audio_bytes = 0;
  // Only a string member counts. For an audio delta that member is "delta"; for every other event
  // it is the top-level "audio".
  if (auto b64 = event[audio_member].AsString()) {
    audio_bytes = Base64DecodedBytes(*b64);
    if (read->cut_string_at && IsMemberValue(message, *read->cut_string_at, audio_member) &&
        length > *read->cut_string_at + 2) {
      // The two characters left out are the closing quote and brace. With length 1000 and the cut
      // string starting at 40, chars is 958 and the estimate is 958/4*3 = 717 bytes. The larger of
      // this and the prefix's own decoded size is kept.
      const std::uint64_t chars = length - *read->cut_string_at - 2;
      audio_bytes = std::max<std::uint64_t>(audio_bytes, chars / 4 * 3);
    }
  }

  if (from_client) {
    // The readers run before EmptyAudio below, so AddItem can still measure the audio of an item
    // carried by this event.
    ReadClientEvent(*type, event, audio_bytes);
  } else {
    ReadServerEvent(*type, event, audio_bytes, calls);
  }
  // A response.done goes with the call it made (after the events before it);
  // any other event waits for the next call.
  EmptyAudio(event, audio_delta);
  if (calls.empty()) {
    AppendEvent(from_client ? client_events_ : server_events_, event);
  } else {
    // BuildCall has already moved the earlier server events into decoded_response, so this
    // response.done is appended after them.
    std::optional<std::string>& answer = calls.back().semantics.decoded_response;
    if (!answer) answer.emplace();
    AppendEvent(*answer, event);
  }
  return calls;
}

void RealtimeSession::AppendEvent(std::string& out, const JsonValue& event) {
  std::string line;
  // A line that cannot be rendered as canonical JSON is skipped. A line that would push the text
  // past max_body_bytes, counting its newline, is dropped whole. The text therefore only ever
  // holds complete lines, and later shorter lines may still fit.
  if (!AppendCanonicalJson(line, event)) return;
  if (out.size() + line.size() + 1 > limits_.max_body_bytes) return;
  out += line;
  out += '\n';
}

void RealtimeSession::ReadSession(const JsonValue& session, bool from_server) {
  if (!session.is_object()) return;
  // The server's session model becomes response_model and the last fallback for request_model; the
  // client's model takes precedence in BuildCall.
  if (auto model = StringOf(session["model"])) {
    (from_server ? session_model_ : client_model_) = std::move(model);
  }
  // Absent or non-string members leave the earlier value in place, so settings persist across
  // calls until changed.
  if (auto instructions = StringOf(session["instructions"])) instructions_ = instructions;
  if (auto t = session["temperature"].AsDouble()) temperature_ = t;
  // Both spellings are read in this order, so when an event carries both,
  // max_response_output_tokens wins.
  for (std::string_view key : {"max_output_tokens", "max_response_output_tokens"}) {
    if (auto n = session[key].AsInt64()) max_output_tokens_ = n;
  }
}

void RealtimeSession::AddItem(std::vector<Item>& items, const JsonValue& item) {
  if (!item.is_object()) return;
  std::string id(item["id"].AsString().value_or(""));
  if (!id.empty()) {
    // Items that the current response produces are skipped: they are output, not input for the
    // next call.
    if (std::find(output_ids_.begin(), output_ids_.end(), id) != output_ids_.end()) return;
    // A later event about the same item (its "done" form) replaces it.
    for (Item& known : items) {
      if (known.id == id) {
        known.value = item;
        known.audio_bytes = std::max(known.audio_bytes, AudioBytesOf(item));
        EmptyAudio(known.value, false);
        return;
      }
    }
  }
  // At the cap the oldest item is evicted, so the newest kMaxPendingItems items are kept. Items
  // without an id are never merged and are always appended.
  if (items.size() >= kMaxPendingItems) items.erase(items.begin());
  items.push_back(Item{std::move(id), item, AudioBytesOf(item)});
  // The stored copy keeps its audio size in audio_bytes, but not the audio text itself.
  EmptyAudio(items.back().value, false);
}

void RealtimeSession::ReadClientEvent(std::string_view type, const JsonValue& event,
                                      std::uint64_t audio_bytes) {
  if (type == "session.update") {
    ReadSession(event["session"], false);
  } else if (type == "conversation.item.create") {
    AddItem(client_items_, event["item"]);
  } else if (type == "input_audio_buffer.append") {
    // This totals the audio appended since the last commit or clear. The server's
    // input_audio_buffer.committed later moves the total to the committed item.
    appended_audio_ += audio_bytes;
  } else if (type == "input_audio_buffer.clear") {
    appended_audio_ = 0;
  } else if (type == "response.create") {
    // Instructions given for one response replace the session's for it.
    response_instructions_ = StringOf(event["response"]["instructions"]);
  }
}

RealtimeSession::Gathered* RealtimeSession::GatheredFor(const JsonValue& event) {
  // A missing item_id or content_index falls back to an empty id or to index 0, so such deltas
  // share one entry.
  PartKey key{std::string(event["item_id"].AsString().value_or("")),
              event["content_index"].AsInt64().value_or(0)};
  auto at = gathered_.find(key);
  if (at != gathered_.end()) return &at->second;
  // A peer inventing item ids without end gains no memory.
  if (gathered_.size() >= kMaxPendingItems) return nullptr;
  // gathered_order_ records first arrival, so a response.done without output can replay the parts
  // in that order.
  gathered_order_.push_back(key);
  return &gathered_.emplace(std::move(key), Gathered{}).first->second;
}

void RealtimeSession::Gather(const JsonValue& event, std::string Gathered::* text) {
  Gathered* g = GatheredFor(event);
  if (g == nullptr) return;
  const std::string_view piece = event["delta"].AsString().value_or("");
  // The limit covers all gathered text of the turn together. A piece that would exceed it is
  // dropped whole, while later, smaller pieces may still be taken.
  if (gathered_bytes_ + piece.size() > limits_.max_body_bytes) return;
  gathered_bytes_ += piece.size();
  (g->*text).append(piece);
}

void RealtimeSession::ReadServerEvent(std::string_view type, const JsonValue& event,
                                      std::uint64_t audio_bytes,
                                      std::vector<RealtimeCall>& calls) {
  if (type == "session.created" || type == "session.updated") {
    ReadSession(event["session"], true);
  } else if (type == "conversation.item.created" || type == "conversation.item.added" ||
             type == "conversation.item.done") {
    AddItem(server_items_, event["item"]);
  } else if (type == "conversation.item.input_audio_transcription.completed") {
    if (auto id = StringOf(event["item_id"])) {
      if (auto transcript = StringOf(event["transcript"])) {
        // At the cap no entry is written, not even for an id that is already present.
        if (transcripts_.size() < kMaxPendingItems) transcripts_[*id] = *transcript;
      }
    }
  } else if (type == "input_audio_buffer.committed") {
    if (auto id = StringOf(event["item_id"])) {
      // The buffered total is recorded for the committed item, and the buffer restarts at zero
      // either way, even without an item_id.
      if (item_audio_.size() < kMaxPendingItems) item_audio_[*id] = appended_audio_;
    }
    appended_audio_ = 0;
  } else if (type == "response.output_item.added" || type == "response.output_item.done") {
    if (auto id = StringOf(event["item"]["id"])) {
      if (std::find(output_ids_.begin(), output_ids_.end(), *id) == output_ids_.end() &&
          output_ids_.size() < kMaxPendingItems) {
        // Remembered ids keep later conversation.item events for these items out of the input.
        // Erasing them from server_items_ drops any that were announced first.
        output_ids_.push_back(*id);
      }
      std::erase_if(server_items_, [&](const Item& item) { return item.id == *id; });
    }
  } else if (type == "response.output_text.delta" || type == "response.text.delta") {
    Gather(event, &Gathered::text);
  } else if (type == "response.output_audio_transcript.delta" ||
             type == "response.audio_transcript.delta") {
    Gather(event, &Gathered::transcript);
  } else if (IsAudioDelta(type)) {
    // Audio deltas only add to the byte count; the audio text itself is never gathered.
    if (Gathered* g = GatheredFor(event)) g->audio_bytes += audio_bytes;
  } else if (type == "response.done") {
    // Calls are produced only here, and BuildCall also resets the per-turn state.
    calls.push_back(BuildCall(event["response"]));
  }
}

RealtimeCall RealtimeSession::BuildCall(const JsonValue& response) {
  RealtimeCall call;
  LlmSemantics& r = call.semantics;
  r.provider = provider_;
  r.operation = "chat";
  // Request model precedence is the client's session.update, then the target's query parameter,
  // then the server's session model.
  r.request_model = client_model_ ? client_model_ : query_model_ ? query_model_ : session_model_;
  r.response_model = session_model_;
  r.response_id = StringOf(response["id"]);
  r.temperature = temperature_;
  r.max_tokens = max_output_tokens_;
  r.reassembled_from_stream = true;

  const JsonValue& usage = response["usage"];
  if (usage.is_object()) {
    r.input_tokens = usage["input_tokens"].AsInt64();
    r.output_tokens = usage["output_tokens"].AsInt64();
    r.cache_read_input_tokens = usage["input_token_details"]["cached_tokens"].AsInt64();
  }

  // Output: one assistant message of every output item's parts.
  std::vector<Part> parts;
  bool calls_tool = false;
  bool spoke = false;
  // Finds the deltas gathered for one content part of an output item; the content index is the
  // part's position in the item's content array.
  auto gathered = [&](std::string_view item_id, std::int64_t index) -> const Gathered* {
    auto at = gathered_.find(PartKey{std::string(item_id), index});
    return at == gathered_.end() ? nullptr : &at->second;
  };
  const JsonValue::Array* output = response["output"].AsArray();
  if (output != nullptr) {
    for (const JsonValue& item : *output) {
      const std::string_view kind = item["type"].AsString().value_or("");
      const std::string_view id = item["id"].AsString().value_or("");
      if (kind == "message") {
        const JsonValue::Array* content = item["content"].AsArray();
        for (std::size_t i = 0; content != nullptr && i < content->size(); ++i) {
          const JsonValue& c = (*content)[i];
          const std::string_view ctype = c["type"].AsString().value_or("");
          const Gathered* g = gathered(id, static_cast<std::int64_t>(i));
          if (IsTextContent(ctype)) {
            std::string_view text = c["text"].AsString().value_or("");
            // Text from the output item wins; gathered deltas fill in only when the item's text is
            // empty or absent.
            if (text.empty() && g != nullptr) text = g->text;
            parts.push_back(text_part(std::string(text)));
          } else if (IsAudioContent(ctype)) {
            std::string_view transcript = c["transcript"].AsString().value_or("");
            if (transcript.empty() && g != nullptr) transcript = g->transcript;
            if (!transcript.empty()) parts.push_back(text_part(std::string(transcript)));
            // Every audio content part adds an audio part, with zero bytes when no audio deltas
            // were gathered for it.
            parts.push_back(AudioPart(g != nullptr ? g->audio_bytes : 0));
            spoke = true;
          } else {
            parts.push_back(generic_part(std::string(ctype)));
            r.output_messages_has_unmapped = true;
          }
        }
      } else if (kind == "function_call") {
        ToolArguments args = ParseToolArguments(item["arguments"].AsString().value_or(""));
        // Arguments that fail to parse still yield a tool call part; only the flag records the
        // failure.
        if (!args.parsed) r.tool_args_unparsed = true;
        parts.push_back(tool_call_part(StringOf(item["call_id"]),
                                       std::string(item["name"].AsString().value_or("")),
                                       std::move(args.value)));
        calls_tool = true;
      } else {
        parts.push_back(generic_part(std::string(kind)));
        r.output_messages_has_unmapped = true;
      }
    }
  } else {
    // A response.done cut by the sample before its output: what the deltas
    // said, in the order they came.
    for (const PartKey& key : gathered_order_) {
      // Every key in the order is in the map: both grow together and are
      // cleared together.
      const Gathered& g = gathered_.find(key)->second;
      if (!g.text.empty()) parts.push_back(text_part(g.text));
      if (!g.transcript.empty()) parts.push_back(text_part(g.transcript));
      if (g.audio_bytes > 0) {
        parts.push_back(AudioPart(g.audio_bytes));
        spoke = true;
      }
    }
  }
  // The output type is speech when any audio part was produced. Otherwise it is text, including
  // when there is no output at all.
  r.output_type = spoke ? "speech" : "text";

  // Finish reason: the status, or the reason it stopped short.
  const std::optional<std::string> status = StringOf(response["status"]);
  // status_details.reason is preferred over status. For example, status "incomplete" with reason
  // "max_output_tokens" maps to "length", while finish_reasons keeps the raw reason.
  std::optional<std::string> raw = StringOf(response["status_details"]["reason"]);
  if (!raw) raw = status;
  std::optional<std::string> mapped;
  if (raw) {
    r.finish_reasons = std::vector<std::string>{*raw};
    if (*raw == "completed") {
      mapped = calls_tool ? "tool_call" : "stop";
    } else if (*raw == "max_output_tokens") {
      mapped = "length";
    } else if (*raw == "content_filter") {
      mapped = "content_filter";
    } else if (status == "failed") {
      mapped = "error";
    }
  }
  if (status == "failed") {
    const JsonValue& error = response["status_details"]["error"];
    call.error_type = StringOf(error["type"]);
    if (!call.error_type) call.error_type = StringOf(error["code"]);
    // The error type falls back from status_details.error.type to its code, and then to "failed".
    if (!call.error_type) call.error_type = "failed";
  }
  std::vector<OutMsg> out;
  out.push_back(OutMsg{std::move(parts), mapped});
  r.output_messages = build_output_messages(std::move(out));

  // Input: the items added since the previous response, as the server
  // announced them (it echoes the client's), else as the client sent them.
  std::vector<InMsg> in;
  // When any server item arrived this turn, the client items are ignored entirely.
  for (const Item& item : server_items_.empty() ? client_items_ : server_items_) {
    const JsonValue& v = item.value;
    const std::string_view kind = v["type"].AsString().value_or("");
    if (kind == "message") {
      InMsg msg{std::string(v["role"].AsString().value_or("")), {}};
      const JsonValue::Array* content = v["content"].AsArray();
      for (std::size_t i = 0; content != nullptr && i < content->size(); ++i) {
        const JsonValue& c = (*content)[i];
        const std::string_view ctype = c["type"].AsString().value_or("");
        if (IsTextContent(ctype)) {
          msg.parts.push_back(text_part(std::string(c["text"].AsString().value_or(""))));
        } else if (IsAudioContent(ctype)) {
          std::optional<std::string> transcript = StringOf(c["transcript"]);
          // An empty or missing transcript is looked up by item id among the input transcription
          // results.
          if (!transcript || transcript->empty()) {
            auto at = transcripts_.find(item.id);
            if (at != transcripts_.end()) transcript = at->second;
          }
          if (transcript && !transcript->empty()) msg.parts.push_back(text_part(*transcript));
          std::uint64_t bytes = item.audio_bytes;
          // An item without inline audio takes the size recorded when the input buffer was
          // committed for it.
          if (bytes == 0) {
            auto at = item_audio_.find(item.id);
            if (at != item_audio_.end()) bytes = at->second;
          }
          msg.parts.push_back(AudioPart(bytes));
        } else {
          msg.parts.push_back(generic_part(std::string(ctype)));
          r.input_messages_has_unmapped = true;
        }
      }
      in.push_back(std::move(msg));
    } else if (kind == "function_call") {
      ToolArguments args = ParseToolArguments(v["arguments"].AsString().value_or(""));
      InMsg msg{"assistant", {}};
      msg.parts.push_back(tool_call_part(StringOf(v["call_id"]),
                                         std::string(v["name"].AsString().value_or("")),
                                         std::move(args.value)));
      in.push_back(std::move(msg));
    } else if (kind == "function_call_output") {
      InMsg msg{"tool", {}};
      msg.parts.push_back(tool_call_response_part(
          StringOf(v["call_id"]), JsonValue::String(std::string(v["output"].AsString().value_or("")))));
      in.push_back(std::move(msg));
    } else {
      // Unknown item kinds become a generic part under the item's role, or under "user" when it
      // has none.
      InMsg msg{std::string(v["role"].AsString().value_or("user")), {}};
      msg.parts.push_back(generic_part(std::string(kind)));
      r.input_messages_has_unmapped = true;
      in.push_back(std::move(msg));
    }
  }
  r.input_messages = build_input_messages(std::move(in));
  const std::optional<std::string>& instructions =
      response_instructions_ ? response_instructions_ : instructions_;
  if (instructions && !instructions->empty()) {
    std::vector<Part> system;
    system.push_back(text_part(*instructions));
    r.system_instructions = build_system_instructions(std::move(system));
  }

  // The events of this turn go with the call; the next turn starts afresh.
  call.client_events = std::move(client_events_);
  r.decoded_response = std::move(server_events_);
  client_events_.clear();
  server_events_.clear();
  client_items_.clear();
  server_items_.clear();
  output_ids_.clear();
  gathered_.clear();
  gathered_order_.clear();
  gathered_bytes_ = 0;
  transcripts_.clear();
  item_audio_.clear();
  response_instructions_.reset();
  return call;
}

}  // namespace nimbet::semantic

"""codec.vocabulary_tables(): the declared span vocabulary."""

DOC = """The declared span vocabulary, as `{enum name: {nimbet value: proto number}}`.

This is what makes "proto is the single source of truth" (\u00a76.6) checkable
rather than aspirational. `OperationName` and `ToolExecutionType` are
declared in `common.proto` and referenced by no message field in this schema
version \u2014 deliberately, because both already travel as `Span.extra` keys and
a typed field would double-carry them. Without an export like this the two
registry enums would be unreachable from any test, `map_operation_name` and
`map_tool_execution_type` would be dead code, and the Python enums could
drift from the proto ones with nothing to notice.

The tables are keyed by the NIMBET value (`"execute_tool"`), not the proto
value name, because the nimbet value is what actually reaches the wire today
in `extra` \u2014 so a mismatch here is a mismatch a consumer would see."""


def test_tables(native):
    tables = native.codec.vocabulary_tables()
    assert list(tables) == ["OperationName", "ToolExecutionType", "LinkReason", "SnapshotType",
                            "Limitation", "ParentSource", "CaptureSource", "LimitationMeta"]
    assert list(tables["OperationName"].items()) == [
        ("chat", 1), ("text_completion", 2), ("embeddings", 3), ("execute_tool", 4),
        ("create_agent", 5), ("invoke_agent", 6), ("invoke_workflow", 7),
        ("generate_content", 8), ("retrieval", 9), ("execute_step", 10), ("handoff", 11),
        ("evaluate", 12)]
    assert tables["ToolExecutionType"] == {"network": 1, "in_process": 2, "ipc": 3, "unknown": 4}
    assert list(tables["LinkReason"].values()) == [1, 2, 3, 4, 5]
    assert tables["SnapshotType"] == {"span_start": 1, "span_end": 2, "turn_start": 3}
    limitation = tables["Limitation"]
    assert len(limitation) == 42 and list(limitation.values()) == list(range(1, 43))
    assert next(iter(limitation)) == "parent_unresolved"
    assert list(limitation)[-1] == "otel_bridge_schema_unknown"
    assert limitation["body_cap_exceeded"] == 21
    assert list(tables["ParentSource"]) == ["contextvar", "header", "unit_active", "unit_alias",
                                            "unit_sole", "trace_root", "unresolved"]
    assert list(tables["CaptureSource"].items())[-1] == ("otel_bridge", 8)
    assert len(tables["CaptureSource"]) == 8
    assert tables["LimitationMeta"] == {"vocabulary_unmapped": 9001}
    for name in ("OperationName", "ToolExecutionType", "LinkReason", "SnapshotType"):
        assert all(type(v) is int and v > 0 for v in tables[name].values())


def test_fresh_dict_each_call_and_docstring(native):
    fn = native.codec.vocabulary_tables
    first = fn()
    first["Limitation"].clear()
    assert len(fn()["Limitation"]) == 42
    assert fn.__text_signature__ == "()"
    assert fn.__doc__ == DOC

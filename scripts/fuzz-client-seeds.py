#!/usr/bin/env python3
"""Writes the client fuzz targets' seed corpora from the JSON in the tests' fixtures.

fuzz/client/corpus/fuzz_records/: every JSON object written as a raw string in the record and
protocol tests. fuzz/client/corpus/fuzz_frame/: every event with a "type" from those tests and the
store tests, one frame per file, plus a few sessions (frames and user actions, one per line)
built from them. Run again after the fixtures change; the files are kept in the repository.
"""
import hashlib
import json
import pathlib
import re

root = pathlib.Path(__file__).resolve().parent.parent
out = root / "fuzz" / "client" / "corpus"
raw = re.compile(r'R"\((.*?)\)"', re.S)


def objects(path):
    for m in raw.finditer(path.read_text(encoding="utf-8")):
        text = m.group(1)
        try:
            value = json.loads(text)
        except ValueError:
            continue
        if isinstance(value, dict):
            yield text


def write(folder, data):
    folder.mkdir(parents=True, exist_ok=True)
    blob = data.encode("utf-8")
    (folder / (hashlib.sha1(blob).hexdigest()[:16] + ".txt")).write_bytes(blob)


record_sources = ["tests/records/tst_records.cpp", "tests/ws/tst_ws_protocol.cpp"]
frame_sources = record_sources + ["tests/state/tst_state_handlers.cpp", "tests/state/tst_state_session.cpp",
                                  "tests/state/tst_state_notify.cpp"]
for folder in ("fuzz_records", "fuzz_frame"):
    for old in (out / folder).glob("*.txt"):
        old.unlink()

for src in record_sources:
    for text in objects(root / src):
        write(out / "fuzz_records", text)

events = []
for src in frame_sources:
    for text in objects(root / src):
        if isinstance(json.loads(text).get("type"), str):
            events.append(" ".join(text.split("\n")))
for e in events:
    write(out / "fuzz_frame", e)

hello = ('{"type":"hello","self":{"id":"me","username":"我"},"globalMsgs":[{"id":"h1","from":"u1","content":"早"}],'
         '"groups":[{"id":"g1","name":"组","owner":"me","members":["me","u1"]}],'
         '"dmRooms":{"me_u1":[{"id":"d1","from":"u1","to":"me","content":"hi"}]},"groupMsgs":{"g1":[]}}')
sessions = [
    [hello, "!open global ", "!send 你好", '{"type":"global","id":"s1","from":"me","content":"你好"}'],
    ["!open dm u1", "!send 离线", "!send 第二句", hello,
     '{"type":"dm","id":"s2","from":"me","to":"u1","content":"离线","clientId":"temp_1700000001000000"}',
     '{"type":"recalled","room":"dm","id":"s2","to":"u1"}'],
    [hello, "!open group g1", "!send x", '{"type":"group-removed","gid":"g1","error":"已解散"}', hello,
     '{"type":"kicked"}', "!send after"],
    [hello] + events[:40],
]
for s in sessions:
    write(out / "fuzz_frame", "\n".join(s))

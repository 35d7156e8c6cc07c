#!/usr/bin/env python3
"""A scripted index daemon for the tool's tests: fake_indexd.py SOCKET SHARE.

Serves the index daemon's queries over a fixed little index of the folder
SHARE (share "Media"), one request per packet, pages of at most 2 items with
the offset as cursor. STATUS says busy for the first two questions, then
idle. INDEX_SHARE, UNINDEX_SHARE and RESCAN are answered for root only, as
the daemon does (its uid by SO_PEERCRED). Every request is appended to
SOCKET.log as one JSON line. Prints "up" once listening; ends after 20 s.
"""
import base64
import json
import os
import select
import socket
import struct
import sys
import time

sock_path, share = sys.argv[1], os.fsencode(sys.argv[2])
MAGIC = 5566


def put(obj, key, raw):
    text = raw.decode("utf-8", "replace")
    obj[key] = text
    if text.encode() != raw:
        obj[key + "_b64"] = base64.b64encode(raw).decode()
    return obj


def file(id, folder, name, table, **tags):
    item = {"kind": "file", "id": id, "folder": folder, "share": "Media",
            "table": table, "size": 1000 * id, "mtime": 1700000000,
            "state": tags.pop("state", "parsed")}
    item.update(tags)
    path = share + (b"/Music/" if folder == 2 else b"/") + name
    return put(put(item, "name", name), "path", path)


FILES = [
    file(1, 2, "Café.mp3".encode(), "music", title="Café del Mar",
         artist="Energy 52", album="Café", duration=185.2),
    file(2, 2, "Щедрик.mp3".encode(), "music", title="Щедрик",
         artist="Хор"),
    file(3, 2, b"Caf\xe9 old.mp3", "music", state="failed",
         reason="not a media file"),
    file(4, 2, b"two\nlines.flac", "music", state="pending"),
    file(5, 1, b"IMG_0001.jpg", "photo", width=4000, height=3000,
         taken="2023-05-01 12:00:00"),
]
FOLDERS = [put(put({"kind": "folder", "id": 2, "share": "Media",
                    "files": 4, "folders": 0}, "name", b"Music"),
               "path", share + b"/Music")]
ROOT = put(put({"kind": "folder", "id": 1, "share": "Media", "files": 1,
                "folders": 1, "parent": None}, "name", b"Media"),
           "path", share)
status_asked = 0


def page(request, items):
    if not isinstance(request.get("limit", 100), int) or \
            not 1 <= request.get("limit", 100) <= 500:
        return {"success": False, "error": "bad_request", "reason": "limit"}
    start = int(request.get("cursor", request.get("offset", 0)))
    end = start + min(request.get("limit", 100), 2)
    reply = {"success": True, "items": items[start:end], "total": len(items)}
    if end < len(items):
        reply["next"] = str(end)
    return reply


def raw(obj, key):
    if key + "_b64" in obj:
        return base64.b64decode(obj[key + "_b64"])
    return obj.get(key, "").encode()


def answer(request, uid):
    global status_asked
    command = request.get("command")
    if command in ("INDEX_SHARE", "UNINDEX_SHARE", "RESCAN") and uid != 0:
        return {"success": False, "error": "not_permitted",
                "reason": "only root or the daemon's user may ask this"}
    if command in ("INDEX_SHARE", "UNINDEX_SHARE") and \
            request.get("share") != "Media":
        return {"success": False, "error": "not_found",
                "reason": "no share " + str(request.get("share"))}
    if command == "STATUS":
        status_asked += 1
        busy = status_asked <= 2
        return {"success": True, "idle": not busy, "pending": 1 if busy else 0,
                "scans_waiting": 0, "removing": 0, "files": 5, "folders": 2,
                "states": {"parsed": 3, "pending": int(busy), "failed": 1,
                           "none": 0},
                "tables": {"music": 4, "photo": 1},
                "shares": [put({"name": "Media", "state": "ready", "files": 5,
                                "folders": 2, "pending": 0, "failed": 1,
                                "last_scan": 0}, "path", share)],
                "shares_total": 3,
                "daemons": {"scand": {"alive": True},
                            "workerd": {"alive": False, "last_seen": -1}},
                "watch": {"method": "fanotify+inotify", "filesystems": 1,
                          "folders_watched": 2,
                          "folders_total": 3, "pending": int(busy),
                          "overflows": 0, "last_change": 0, "walks": 4},
                "database": {"path": "/var/lib/quvaidx/index.db",
                             "schema_version": 1, "bytes": 123456}}
    if command == "LIST_SHARES":
        shares = [put({"name": name, "indexed": name == "Media",
                       "state": "ready" if name == "Media" else "not_indexed",
                       "files": 5 if name == "Media" else 0, "pending": 0,
                       "failed": 1 if name == "Media" else 0}, "path", path)
                  for name, path in (("Media", share), ("Public", b"/srv/p"),
                                     ("Web", b"/srv/w\xff"))]
        return page(request, shares)
    if command == "SEARCH":
        words = [w.casefold() for w in request["words"]]

        def match(item):
            text = " ".join(item.get(k, "") for k in ("title", "artist",
                                                       "album", "name"))
            found = [t.casefold() for t in text.replace(".", " ").split()]
            return all(any(t.startswith(w) for t in found) for w in words)
        return page(request, [f for f in FILES if match(f) and
                              request.get("table", f["table"]) == f["table"]])
    if command == "LIST_FOLDER":
        path = raw(request, "path") if "path" in request else None
        if request.get("share") == "Media" or path == share:
            folder, items = ROOT, FOLDERS + [f for f in FILES
                                             if f["folder"] == 1]
        elif path == share + b"/Music":
            folder = dict(FOLDERS[0], parent=1)
            items = [f for f in FILES if f["folder"] == 2]
        else:
            return {"success": False, "error": "not_found",
                    "reason": "the index holds no such folder"}
        return dict(page(request, items), folder=folder)
    if command == "INDEX_SHARE":
        return {"success": True,
                "share": put({"name": "Media", "state": "waiting"}, "path",
                             share)}
    if command == "UNINDEX_SHARE":
        return {"success": True}
    if command == "RESCAN":
        return {"success": True, "shares": ["Media"]}
    return {"success": False, "error": "unknown_command",
            "reason": "unknown command"}


def main():
    os.umask(0)
    server = socket.socket(socket.AF_UNIX)
    server.bind(sock_path)
    server.listen(16)
    print("up", flush=True)
    conns, buffers = [server], {}
    end = time.time() + 20
    with open(sock_path + ".log", "a") as log:
        while time.time() < end:
            for c in select.select(conns, [], [], 0.2)[0]:
                if c is server:
                    conn = server.accept()[0]
                    conns.append(conn)
                    buffers[conn] = b""
                    continue
                data = c.recv(65536)
                if not data:
                    conns.remove(c)
                    c.close()
                    continue
                buffers[c] += data
                while len(buffers[c]) >= 4:
                    _, length = struct.unpack(">HH", buffers[c][:4])
                    if len(buffers[c]) < 4 + length:
                        break
                    body = buffers[c][4:4 + length]
                    buffers[c] = buffers[c][4 + length:]
                    request = json.loads(body)
                    log.write(json.dumps(request) + "\n")
                    log.flush()
                    creds = c.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                         struct.calcsize("3i"))
                    uid = struct.unpack("3i", creds)[1]
                    reply = json.dumps(answer(request, uid)).encode()
                    c.sendall(struct.pack(">HH", MAGIC, len(reply)) + reply)


main()

#!/usr/bin/env python3
"""A stand-in FileMaker server for the connector tests: it answers the XML interface (/fmi/xml/...) and
the web-companion interface (/FMPro) from a JSON fixture, logs every request byte for byte and can be
switched into fault modes. Python 3 standard library only; it binds 127.0.0.1 only.

    fmstub.py --fixture F.json [--port 0] [--port-file P]

Control paths: GET /__stub/log (JSON lines), POST /__stub/reset, POST /__stub/fault {"mode", "count"}.
"""
import argparse
import base64
import copy
import datetime
import json
import os
import socket
import socketserver
import sys
import threading
import time
import urllib.parse
from xml.dom import minidom
from xml.sax.saxutils import escape

VT, BEL, CR, FF = "\x0b", "\x07", "\r", "\x0c"
XML_HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="no"?>'
PRODUCT = '<PRODUCT BUILD="" NAME="fmstub" VERSION="1"/>'
MAX_HEAD = 1 << 20
MAX_BODY = 16 << 20


class Failure(Exception):
    """A FileMaker error number for the answer."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


class HTTPFailure(Exception):
    def __init__(self, status, reason):
        super().__init__(status)
        self.status, self.reason = status, reason


class State:
    def __init__(self, fixture_path):
        self.fixture_path = fixture_path
        self.lock = threading.Lock()
        self.log = []
        self.fault = None
        self.fault_count = 0
        self.reset()

    def reset(self):
        with open(self.fixture_path, encoding="utf-8") as f:
            fixture = json.load(f)
        with self.lock:
            self.fixture = fixture
            self.log = []
            self.fault = None
            self.fault_count = 0

    def take_fault(self):
        with self.lock:
            if self.fault and self.fault_count > 0:
                self.fault_count -= 1
                mode = self.fault
                if self.fault_count == 0:
                    self.fault = None
                return mode
            return None


def decode_form(text):
    """Form pairs in order: percent escapes of either case decoded, "+" taken literally."""
    pairs = []
    for piece in text.split("&"):
        if piece == "":
            continue
        name, sep, value = piece.partition("=")
        pairs.append((urllib.parse.unquote(name, "utf-8", "replace"),
                      urllib.parse.unquote(value, "utf-8", "replace") if sep else None))
    return pairs


def as_list(value):
    if value is None:
        return []
    return value if isinstance(value, list) else [value]


def number_of(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


def date_of(text):
    for form in ("%m/%d/%Y", "%m/%d/%Y %H:%M:%S", "%H:%M:%S"):
        try:
            return datetime.datetime.strptime(text.strip(), form)
        except (AttributeError, ValueError):
            pass
    return None


def matches(kind, stored, wanted, op):
    if kind == "NUMBER":
        a, b = number_of(stored), number_of(wanted)
    elif kind in ("DATE", "TIME", "TIMESTAMP"):
        a, b = date_of(stored), date_of(wanted)
    else:
        a, b = None, None
    if a is None or b is None:
        a, b = (stored or "").lower(), (wanted or "").lower()
        text = True
    else:
        text = False
    if op == "eq":
        return a == b
    if op == "neq":
        return a != b
    if op == "gt":
        return a > b
    if op == "gte":
        return a >= b
    if op == "lt":
        return a < b
    if op == "lte":
        return a <= b
    if not text:
        a, b = str(stored or "").lower(), str(wanted or "").lower()
    if op == "cn":
        return b in a
    if op == "ew":
        return a.endswith(b)
    return a.startswith(b)  # bw, the default


class Database:
    """One fixture database and the commands on it."""

    def __init__(self, name, data):
        self.name, self.data = name, data

    def layout(self, name):
        for layout, fields in self.data.get("layouts", {}).items():
            if name is not None and layout.lower() == name.lower():
                return layout, fields
        raise Failure(105)

    @staticmethod
    def field(fields, name):
        for field in fields:
            if field["name"].lower() == name.lower():
                return field
        return None

    def records(self):
        return self.data.setdefault("records", [])

    def record(self, recid):
        for record in self.records():
            if str(record.get("recid")) == str(recid):
                return record
        raise Failure(101)

    def value_of(self, record, field):
        for key, value in record.items():
            if key.lower() == field["name"].lower():
                return value
        return None

    def list_values(self, field):
        name = field.get("valuelist", "")
        return self.data.get("valuelists", {}).get(name, []) if name else []

    def scripts_exist(self, names):
        known = [s.lower() for s in self.data.get("scripts", [])]
        for name in names:
            if name.lower() not in known:
                raise Failure(104)

    def run(self, cmd):
        """cmd: dict with command, layout, criteria [(name, value, op)], lop, sorts [(name, order)],
        max, skip, recid, scripts, response layout. Answers (fields, rows, found, total)."""
        layout, fields = self.layout(cmd["layout"])
        self.scripts_exist(cmd["scripts"])
        out_fields = fields
        if cmd.get("response"):
            out_fields = self.layout(cmd["response"])[1]
        command = cmd["command"]
        if command in (None, "-nothing"):
            raise Failure(4)
        criteria = []
        for name, value, op in cmd["criteria"]:
            field = self.field(fields, name)
            if field is None:
                raise Failure(102)
            criteria.append((field, value, op))
        records = self.records()
        if command == "-view":
            return out_fields, [], 0, len(records)
        if command in ("-new", "-edit"):
            for field, value, _ in criteria:
                if field.get("type") == "NUMBER" and value not in ("", None) and number_of(value) is None:
                    raise Failure(509)
        if command == "-new":
            record = {"recid": max([int(r.get("recid", 0)) for r in records] + [0]) + 1, "modid": 1}
            for field, value, _ in criteria:
                record[field["name"]] = value or ""
            records.append(record)
            return out_fields, [record], 1, len(records)
        if command in ("-edit", "-delete", "-dup"):
            if not cmd["recid"]:
                raise Failure(101)
            record = self.record(cmd["recid"])
            if command == "-delete":
                records.remove(record)
                return out_fields, [], 0, len(records)
            if command == "-dup":
                record = copy.deepcopy(record)
                record["recid"] = max(int(r.get("recid", 0)) for r in records) + 1
                record["modid"] = 1
                records.append(record)
                return out_fields, [record], 1, len(records)
            for field, value, _ in criteria:
                record[field["name"]] = value or ""
            record["modid"] = int(record.get("modid", 0)) + 1
            return out_fields, [record], 1, len(records)
        if command == "-find":
            if not criteria and not cmd["recid"]:
                raise Failure(400)
            if cmd["recid"]:
                found = [self.record(cmd["recid"])]
            else:
                found = [r for r in records if self.fits(r, criteria, cmd["lop"])]
        elif command == "-findany":
            found = records[:1]
        elif command == "-findall":
            found = list(records)
        else:
            raise Failure(4)
        if not found:
            raise Failure(401)
        for name, order in reversed(cmd["sorts"]):
            field = self.field(fields, name)
            if field is None:
                raise Failure(102)
            found = self.sorted(found, field, order)
        count = len(found)
        skip = max(cmd["skip"], 0)
        rows = found[skip:] if cmd["max"] is None else found[skip:skip + max(cmd["max"], 0)]
        return out_fields, rows, count, len(records)

    def fits(self, record, criteria, lop):
        results = []
        for field, value, op in criteria:
            stored = self.value_of(record, field)
            values = [v for v in (as_list(stored) or [""]) for v in as_list(v) or [""]]
            results.append(any(matches(field.get("type", "TEXT"), str(v), value, op) for v in values))
        return any(results) if lop == "or" else all(results)

    def sorted(self, rows, field, order):
        order = (order or "ascend").lower()
        listed = self.list_values(field)

        def key(record):
            value = as_list(self.value_of(record, field))
            text = str(value[0]) if value else ""
            if order == "custom" and listed:
                return (0, listed.index(text)) if text in listed else (1, text.lower())
            if field.get("type") == "NUMBER" and number_of(text) is not None:
                return (0, number_of(text))
            if field.get("type") in ("DATE", "TIME", "TIMESTAMP") and date_of(text):
                return (0, date_of(text))
            return (1, text.lower())

        return sorted(rows, key=key, reverse=(order == "descend"))


def cells(db, record, field):
    """The field's values as the answers carry them: a list of pieces (one per related row, or one),
    each a list of repeats, each a list of values."""
    value = db.value_of(record, field)
    repeat = int(field.get("maxrepeat", 1))
    related = "::" in field["name"]
    rows = as_list(value) if related else [value]
    pieces = []
    for row in rows:
        if repeat > 1:
            reps = as_list(row)[:repeat]
            reps += [""] * (repeat - len(reps))
            pieces.append([as_list(r) if isinstance(r, list) else [r] for r in reps])
        else:
            pieces.append([as_list(row) if isinstance(row, list) else [row if row is not None else ""]])
    return pieces


class Grammar:
    @staticmethod
    def result(db, layout, fields, rows, found, total):
        meta = "".join('<FIELD EMPTYOK="%s" MAXREPEAT="%d" NAME="%s" TYPE="%s"/>' % (
            "YES" if f.get("emptyok", True) else "NO", int(f.get("maxrepeat", 1)), escape(f["name"], {'"': "&quot;"}),
            f.get("type", "TEXT")) for f in fields)
        out = []
        for record in rows:
            cols = []
            for field in fields:
                datas = []
                for piece in cells(db, record, field):
                    for rep in piece:
                        datas.append("<DATA>%s</DATA>" % escape("\n".join(str(v) for v in rep)))
                cols.append("<COL>%s</COL>" % "".join(datas))
            out.append('<ROW MODID="%s" RECORDID="%s">%s</ROW>' % (record.get("modid", 1), record.get("recid"),
                                                                 "".join(cols)))
        return ('%s<FMPXMLRESULT xmlns="http://www.filemaker.com/fmpxmlresult"><ERRORCODE>0</ERRORCODE>%s'
                '<DATABASE DATEFORMAT="MM/dd/yyyy" LAYOUT="%s" NAME="%s" RECORDS="%d" TIMEFORMAT="HH:mm:ss"/>'
                '<METADATA>%s</METADATA><RESULTSET FOUND="%d">%s</RESULTSET></FMPXMLRESULT>') % (
                    XML_HEAD, PRODUCT, escape(layout), escape(db.name), total, meta, found, "".join(out))

    @staticmethod
    def result_error(number):
        return ('%s<FMPXMLRESULT xmlns="http://www.filemaker.com/fmpxmlresult"><ERRORCODE>%d</ERRORCODE>%s'
                '</FMPXMLRESULT>') % (XML_HEAD, number, PRODUCT)

    @staticmethod
    def layout(db, layout, fields):
        fs = "".join('<FIELD NAME="%s"><STYLE TYPE="%s" VALUELIST="%s"/></FIELD>' % (
            escape(f["name"]), f.get("style", "EDITTEXT"), escape(f.get("valuelist", ""))) for f in fields)
        names = []
        for f in fields:
            if f.get("valuelist") and f["valuelist"] not in names:
                names.append(f["valuelist"])
        lists = "".join('<VALUELIST NAME="%s">%s</VALUELIST>' % (
            escape(n), "".join("<VALUE>%s</VALUE>" % escape(v) for v in db.data.get("valuelists", {}).get(n, [])))
            for n in names)
        return ('%s<FMPXMLLAYOUT xmlns="http://www.filemaker.com/fmpxmllayout"><ERRORCODE>0</ERRORCODE>%s'
                '<LAYOUT DATABASE="%s" NAME="%s">%s</LAYOUT><VALUELISTS>%s</VALUELISTS></FMPXMLLAYOUT>') % (
                    XML_HEAD, PRODUCT, escape(db.name), escape(layout), fs, lists)

    @staticmethod
    def layout_error(number):
        return ('%s<FMPXMLLAYOUT xmlns="http://www.filemaker.com/fmpxmllayout"><ERRORCODE>%d</ERRORCODE>%s'
                '</FMPXMLLAYOUT>') % (XML_HEAD, number, PRODUCT)

    @staticmethod
    def names(field, names, error=0):
        records = "".join('<record mod-id="0" record-id="0"><field name="%s"><data>%s</data></field></record>' % (
            field, escape(n)) for n in names)
        return ('%s<fmresultset xmlns="http://www.filemaker.com/xml/fmresultset" version="1.0"><error code="%d"/>'
                '<product build="" name="fmstub" version="1"/><datasource database="DBNAMES" date-format="" '
                'layout="" table="" time-format="" timestamp-format="" total-count="%d"/><metadata>'
                '<field-definition auto-enter="no" four-digit-year="no" global="no" max-repeat="1" name="%s" '
                'not-empty="no" numeric-only="no" result="text" time-of-day="no" type="normal"/></metadata>'
                '<resultset count="%d" fetch-size="%d">%s</resultset></fmresultset>') % (
                    XML_HEAD, error, len(names), field, len(names), len(names), records)

    @staticmethod
    def raw(db, layout, fields, rows, found, total):
        out = ["0", str(len(fields))]
        out += [f["name"] for f in fields]
        out.append("".join("t" if int(f.get("maxrepeat", 1)) > 1 else "f" for f in fields))
        out.append("".join("t" if f.get("emptyok", True) else "f" for f in fields))
        letters = {"TEXT": "c", "NUMBER": "n", "DATE": "d", "TIME": "t", "TIMESTAMP": "t", "CONTAINER": "x"}
        out.append("".join(letters.get(f.get("type", "TEXT"), "c") for f in fields))
        out.append(layout)
        for f in fields:
            values = db.list_values(f)
            out.append(str(len(values)))
            out += values
        out.append(str(len(rows)))
        out += [str(r.get("recid")) for r in rows]
        for record in rows:
            for f in fields:
                related = "::" in f["name"]
                repeating = int(f.get("maxrepeat", 1)) > 1
                listed = bool(db.list_values(f))
                pieces = cells(db, record, f)
                if related:
                    # One piece per related record: its first repetition.
                    text = FF.join(CR.join(str(v) for v in piece[0]) for piece in pieces)
                elif repeating:
                    text = FF.join(CR.join(str(v) for v in rep) for rep in pieces[0])
                else:
                    text = (CR if listed else "\n").join(str(v) for v in pieces[0][0])
                out.append(text if text != "" else BEL)
        out += [str(found), str(total)]
        return "".join(e + VT for e in out)


def pretty(text):
    """The answer indented, one element per line (text-only elements stay on their line)."""
    return minidom.parseString(text.encode("utf-8")).toprettyxml(indent="  ", encoding="UTF-8").decode("utf-8")


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        state = self.server.state
        sock = self.request
        sock.settimeout(30)
        data = b""
        try:
            while b"\r\n\r\n" not in data and len(data) < MAX_HEAD:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                data += chunk
            head, _, rest = data.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, _, target = lines[0].partition(" ")
            target = target.rsplit(" ", 1)[0]
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip()] = value.strip()
            length = 0
            for name, value in headers.items():
                if name.lower() == "content-length":
                    length = min(int(value or 0), MAX_BODY)
            while len(rest) < length:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                rest += chunk
            body = rest[:length]
        except (OSError, ValueError):
            return
        path, _, query = target.partition("?")
        user = None
        auth = None
        for name, value in headers.items():
            if name.lower() == "authorization" and value.lower().startswith("basic "):
                try:
                    auth = base64.b64decode(value[6:].strip(), validate=True).decode("utf-8", "replace")
                    user = auth.partition(":")[0]
                except ValueError:
                    auth = ""
        if path.startswith("/__stub/"):
            self.control(method, path, body)
            return
        with state.lock:
            state.log.append({"raw": base64.b64encode(head + b"\r\n\r\n" + body).decode("ascii"), "method": method,
                              "path": path, "query": query, "headers": headers,
                              "body": body.decode("latin-1"), "user": user})
        fault = state.take_fault()
        if fault == "close_silently":
            return
        try:
            status, reason, ctype, answer, grammar = self.answer(method, path, query, body.decode("latin-1"), auth)
        except HTTPFailure as e:
            status, reason, ctype, answer, grammar = e.status, e.reason, "text/html", b"<html>%d</html>" % e.status, None
        extra = []
        if status == 401:
            extra.append('WWW-Authenticate: Basic realm="FileMaker"')
        if fault:
            status, reason, answer, extra = self.faulty(fault, status, reason, answer, grammar, extra)
        head = ["HTTP/1.0 %d %s" % (status, reason), "Content-Type: " + ctype] + extra
        if fault == "no_header_end":
            out = ("\r\n".join(head) + "\r\n").encode("latin-1") + answer
        else:
            out = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + answer
        try:
            if fault == "stall_after_partial":
                sock.sendall(out[:len(out) // 2])
                time.sleep(65)
                return
            sock.sendall(out)
        except OSError:
            pass

    def faulty(self, fault, status, reason, answer, grammar, extra):
        if fault.startswith("http_status:"):
            code = int(fault.split(":", 1)[1])
            return code, "Stub Status", answer, extra
        if fault.startswith("errorcode:"):
            number = int(fault.split(":", 1)[1])
            if grammar == "raw":
                return 200, "OK", ("%d" % number + VT).encode("latin-1"), extra
            if grammar == "names":
                return 200, "OK", Grammar.names("DATABASE_NAME", [], number).encode("utf-8"), extra
            if grammar == "layout":
                return 200, "OK", Grammar.layout_error(number).encode("utf-8"), extra
            return 200, "OK", Grammar.result_error(number).encode("utf-8"), extra
        if fault == "truncate_xml":
            text = answer.decode("utf-8")
            end = text.rfind("</")
            return status, reason, text[:end].encode("utf-8"), extra
        if fault == "garbage":
            return status, reason, b"this is <not xml <ERRORCODE>0</ERRORCODE> at all &&", extra
        if fault == "pretty_xml":
            return status, reason, pretty(answer.decode("utf-8")).encode("utf-8"), extra
        if fault == "trailing_newline":
            return status, reason, answer + b"\n", extra
        if fault == "raw_missing_separator" and answer.endswith(VT.encode()):
            return status, reason, answer[:-1], extra
        return status, reason, answer, extra

    def control(self, method, path, body):
        state = self.server.state
        if path == "/__stub/log" and method == "GET":
            with state.lock:
                text = "".join(json.dumps(e) + "\n" for e in state.log)
            self.reply(200, "OK", "application/json", text.encode("utf-8"))
        elif path == "/__stub/reset" and method == "POST":
            state.reset()
            self.reply(200, "OK", "text/plain", b"reset")
        elif path == "/__stub/fault" and method == "POST":
            request = json.loads(body.decode("utf-8") or "{}")
            with state.lock:
                state.fault = request.get("mode")
                state.fault_count = int(request.get("count", 1))
            self.reply(200, "OK", "text/plain", b"fault")
        else:
            self.reply(404, "Not Found", "text/plain", b"unknown control path")

    def reply(self, status, reason, ctype, body):
        try:
            self.request.sendall(("HTTP/1.0 %d %s\r\nContent-Type: %s\r\n\r\n" % (status, reason, ctype)).encode() + body)
        except OSError:
            pass

    # ---- the two interfaces

    def allowed(self, db, auth):
        if not db.data.get("protected"):
            return True
        if auth is None:
            return False
        user, _, password = auth.partition(":")
        accounts = self.server.state.fixture.get("accounts", {})
        return user in db.data.get("accounts", []) and accounts.get(user) == password

    def refuse(self, grammar):
        if self.server.state.fixture.get("auth_mode", "http401") == "http401":
            raise HTTPFailure(401, "Unauthorized")
        raise Failure(212)

    def database(self, name):
        for db, data in self.server.state.fixture.get("databases", {}).items():
            if name is not None and db.lower() == name.lower():
                return Database(db, data)
        raise Failure(100)

    def answer(self, method, path, query, body, auth):
        with self.server.state.lock:
            if path == "/fmi/xml/fmresultset.xml" and method == "GET":
                return self.xml_names(query, auth)
            if path in ("/fmi/xml/FMPXMLRESULT.xml", "/fmi/xml/FMPXMLLAYOUT.xml") and method == "POST":
                layout = path.endswith("LAYOUT.xml")
                try:
                    return self.xml_action(decode_form(body), auth, layout)
                except Failure as f:
                    text = Grammar.layout_error(f.number) if layout else Grammar.result_error(f.number)
                    return 200, "OK", "text/xml;charset=UTF-8", text.encode("utf-8"), "layout" if layout else "xml"
            if path == "/FMPro" and method == "GET":
                return self.raw_names(query, auth)
            if path == "/FMPro" and method == "POST":
                return self.raw_action(decode_form(body), auth)
        raise HTTPFailure(404, "Not Found")

    def xml_names(self, query, auth):
        pairs = decode_form(query)
        keys = {n.lower(): v for n, v in pairs}
        fixture = self.server.state.fixture
        try:
            if "-dbnames" in keys:
                dbs = fixture.get("databases", {})
                if fixture.get("dbnames_need_host_credentials") and any(d.get("protected") for d in dbs.values()):
                    user, _, password = (auth or "").partition(":")
                    if auth is None or fixture.get("accounts", {}).get(user) != password:
                        self.refuse("names")
                text = Grammar.names("DATABASE_NAME", list(dbs))
            elif "-layoutnames" in keys:
                db = self.database(keys.get("-db"))
                if not self.allowed(db, auth):
                    self.refuse("names")
                text = Grammar.names("LAYOUT_NAME", list(db.data.get("layouts", {})))
            else:
                raise Failure(4)
        except Failure as f:
            text = Grammar.names("DATABASE_NAME", [], f.number)
        return 200, "OK", "text/xml;charset=UTF-8", text.encode("utf-8"), "names"

    def xml_action(self, pairs, auth, layout_grammar):
        cmd = {"command": None, "layout": None, "criteria": [], "lop": "and", "sorts": {}, "max": None, "skip": 0,
               "recid": None, "scripts": [], "response": None}
        ops, values, dbname = {}, [], None
        commands = ("-find", "-findany", "-findall", "-new", "-edit", "-delete", "-view", "-dup", "-nothing")
        for name, value in pairs:
            low = name.lower()
            if low == "-db":
                dbname = value
            elif low == "-lay":
                cmd["layout"] = value
            elif low == "-lay.response":
                cmd["response"] = value
            elif low == "-lop":
                cmd["lop"] = (value or "and").lower()
            elif low.startswith("-sortfield."):
                cmd["sorts"].setdefault(low[11:], [None, "ascend"])[0] = value
            elif low.startswith("-sortorder."):
                cmd["sorts"].setdefault(low[11:], [None, "ascend"])[1] = value
            elif low in ("-script", "-script.prefind", "-script.presort"):
                cmd["scripts"].append(value or "")
            elif low == "-max":
                cmd["max"] = None if (value or "").lower() == "all" else int(value or 0)
            elif low == "-skip":
                cmd["skip"] = int(value or 0)
            elif low == "-recid":
                cmd["recid"] = value
            elif low in commands:
                cmd["command"] = low
            elif low.startswith("-"):
                pass  # return fields and anything else: logged only
            elif low.endswith(".op"):
                ops[low[:-3]] = (value or "bw").lower()
            else:
                # The operator named for this field most recently before its value.
                values.append((name, value or "", ops.pop(low, "bw")))
        cmd["criteria"] = values
        cmd["sorts"] = [tuple(cmd["sorts"][k]) for k in sorted(cmd["sorts"], key=lambda k: int(k) if k.isdigit() else 99)
                        if cmd["sorts"][k][0]]
        db = self.database(dbname)
        if not self.allowed(db, auth):
            self.refuse("xml")
        if layout_grammar:
            layout, fields = db.layout(cmd["layout"])
            text = Grammar.layout(db, layout, fields)
            return 200, "OK", "text/xml;charset=UTF-8", text.encode("utf-8"), "layout"
        fields, rows, found, total = db.run(cmd)
        layout = db.layout(cmd["layout"])[0]
        text = Grammar.result(db, layout, fields, rows, found, total)
        return 200, "OK", "text/xml;charset=UTF-8", text.encode("utf-8"), "xml"

    def raw_charset(self, db):
        return "mac_roman" if db.data.get("raw_charset") == "macroman" else "latin-1"

    def raw_names(self, query, auth):
        keys = {n.lower(): v for n, v in decode_form(query)}
        fixture = self.server.state.fixture
        try:
            if "-dbnames" in keys:
                names = list(fixture.get("databases", {}))
                return 200, "OK", "text/plain", ("0" + VT + "".join(n + VT for n in names)).encode("latin-1", "replace"), "raw"
            db = self.database(keys.get("-db"))
            if not self.allowed(db, auth):
                self.refuse("raw")
            names = list(db.data.get("layouts", {}))
            return 200, "OK", "text/plain", ("0" + VT + "".join(n + VT for n in names)).encode(
                self.raw_charset(db), "replace"), "raw"
        except Failure as f:
            return 200, "OK", "text/plain", ("%d" % f.number + VT).encode("latin-1"), "raw"

    def raw_action(self, pairs, auth):
        cmd = {"command": None, "layout": None, "criteria": [], "lop": "and", "sorts": [], "max": None, "skip": 0,
               "recid": None, "scripts": [], "response": None}
        commands = ("-find", "-findany", "-findall", "-new", "-edit", "-delete", "-view", "-dup", "-nothing", "-img")
        dbname, fmt, op, plain = None, None, None, []
        for name, value in pairs:
            low = name.lower()
            if low == "-format":
                fmt = value
            elif low == "-db":
                dbname = value
            elif low == "-lay":
                cmd["layout"] = value
            elif low == "-lop":
                cmd["lop"] = (value or "and").lower()
            elif low == "-op":
                op = (value or "bw").lower()
            elif low == "-sortfield":
                cmd["sorts"].append([value, "ascend"])
            elif low == "-sortorder":
                if cmd["sorts"]:
                    cmd["sorts"][-1][1] = value
            elif low in ("-script", "-script.prefind", "-script.presort"):
                cmd["scripts"].append(value or "")
            elif low == "-max":
                count = int(value or 0)
                cmd["max"] = None if count == 2147483647 else count
            elif low == "-skip":
                cmd["skip"] = int(value or 0)
            elif low == "-recid":
                cmd["recid"] = value
            elif low in commands:
                cmd["command"] = low
            elif low.startswith("-"):
                pass
            else:
                plain.append(name)
                cmd["criteria"].append((name, value or "", op or "bw"))
                op = None
        cmd["sorts"] = [tuple(s) for s in cmd["sorts"] if s[0]]
        if cmd["command"] == "-img":
            return self.raw_image(dbname, cmd, plain, auth)
        if (fmt or "").lower() != "-raw":
            raise HTTPFailure(400, "Bad Request")
        try:
            db = self.database(dbname)
            if not self.allowed(db, auth):
                self.refuse("raw")
            fields, rows, found, total = db.run(cmd)
            layout = db.layout(cmd["layout"])[0]
            text = Grammar.raw(db, layout, fields, rows, found, total)
            return 200, "OK", "text/plain", text.encode(self.raw_charset(db), "replace"), "raw"
        except Failure as f:
            return 200, "OK", "text/plain", ("%d" % f.number + VT).encode("latin-1"), "raw"

    def raw_image(self, dbname, cmd, plain, auth):
        try:
            db = self.database(dbname)
            if not self.allowed(db, auth):
                self.refuse("raw")
            _, fields = db.layout(cmd["layout"])
            record = db.record(cmd["recid"])
        except Failure:
            raise HTTPFailure(404, "Not Found")
        for name in plain:
            field = Database.field(fields, name)
            if field is not None and field.get("type") == "CONTAINER":
                file = db.value_of(record, field)
                path = os.path.join(os.path.dirname(os.path.abspath(self.server.state.fixture_path)),
                                    os.path.basename(str(file or "")))
                if file and os.path.isfile(path):
                    with open(path, "rb") as f:
                        return 200, "OK", "image/jpeg", f.read(), None
                break
        raise HTTPFailure(404, "Not Found")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    request_queue_size = 128
    allow_reuse_address = True


def end_with_parent():
    """Ends the process once the one that started it is gone: a test program that crashed or was killed
    leaves no server behind, nor the descriptors it inherited from that program."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def main():
    end_with_parent()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.state = State(args.fixture)
    port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

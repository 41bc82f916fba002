#!/usr/bin/python3
"""Checks HTTP answers against an OpenAPI 3.1 document with Debian's python3-jsonschema.

Reads one JSON request per line on standard input and writes one JSON line per request:

  {"load": ID, "document": {...}}                       -> {"ok": true}
  {"check": ID, "method": "GET", "path": "/api/v1/x", "status": 200,
   "headers": {"content-type": "..."}, "body": "..."}   -> {"ok": true} or {"problem": "..."}
  {"message": ID, "feed": "/api/v1/live", "body": "..."} -> the same, for a live-feed message
  {"validate": ID, "schema": {...}, "value": ...}        -> the same, for a value against a schema
                                                            of the document (a valid 2020-12 schema)

Header names are lower case. A problem names what does not match: for a body, the JSON path
of the mismatch in the answer and the schema rule it breaks.
"""
import datetime
import json
import re
import sys

import jsonschema
from jsonschema import Draft202012Validator, FormatChecker, RefResolver

documents = {}

FORMATS = FormatChecker()
if "date-time" not in FORMATS.checkers:
    # jsonschema checks date-time only with rfc3339-validator, which Debian does not package:
    # the RFC 3339 form, read by the standard library.
    @FORMATS.checks("date-time", raises=ValueError)
    def date_time(value):
        if not isinstance(value, str):
            return True
        if not re.fullmatch(r"[0-9]{4}-[0-9]{2}-[0-9]{2}[Tt][0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?([Zz]|[+-][0-9]{2}:[0-9]{2})",
                            value):
            raise ValueError(f"{value!r} is not an RFC 3339 date-time")
        datetime.datetime.fromisoformat(value.upper().replace("Z", "+00:00"))
        return True


def path_matches(template, path):
    want = template.split("/")
    have = path.split("/")
    if len(want) != len(have):
        return False
    for w, h in zip(want, have):
        if len(w) > 2 and w.startswith("{") and w.endswith("}"):
            if not h:
                return False
        elif w != h:
            return False
    return True


def validator(document, schema):
    resolver = RefResolver.from_schema(document)
    return Draft202012Validator(schema, resolver=resolver, format_checker=FORMATS)


def schema_problem(document, schema, value, what):
    errors = sorted(validator(document, schema).iter_errors(value), key=lambda e: list(e.absolute_path))
    if not errors:
        return None
    error = jsonschema.exceptions.best_match(errors)
    where = error.json_path
    rule = "/".join(str(p) for p in error.absolute_schema_path)
    return f"{what} at {where}: {error.message} (schema rule {rule}; {len(errors)} mismatch(es))"


def media_type(value):
    return value.split(";")[0].strip().lower()


def documented_refusal(document, status, body):
    """A refusal of the HTTP layer itself, before any route: listed by the document."""
    for refusal in document.get("x-transport-refusals", []):
        if refusal["status"] != status:
            continue
        try:
            detail = json.loads(body).get("detail")
        except (ValueError, AttributeError):
            return False
        if refusal.get("detail") in (None, detail):
            return True
    return False


def check(document, request):
    method = request["method"].lower()
    path = request["path"]
    status = request["status"]
    headers = request.get("headers", {})
    body = request.get("body", "")
    head = method == "head"
    if head:
        method = "get"
    if documented_refusal(document, status, body):
        return None
    templates = [t for t in document["paths"] if path_matches(t, path)]
    if not templates:
        if status == 404 or not path.startswith("/api/"):
            return None  # an unknown API path, or the page's static files
        return f"{request['method']} {path} answered {status}, but the path is not in the document"
    item = next((document["paths"][t] for t in templates if method in document["paths"][t]), None)
    if item is None:
        if status != 405:
            return f"{request['method']} {path} answered {status}: no such operation, 405 expected"
        allowed = {m.strip().upper() for m in headers.get("allow", "").split(",") if m.strip()}
        documented = {m.upper() for t in templates for m in document["paths"][t]}
        if not documented <= allowed:
            return f"405 for {path} with Allow {headers.get('allow')!r}, documented methods {sorted(documented)}"
        return None
    operation = item[method]
    label = f"{method.upper()} {path}"
    responses = operation["responses"]
    response = responses.get(str(status))
    if response is None:
        return f"{label} answered {status}, which the document does not list (it lists {', '.join(responses)})"
    for name, header in response.get("headers", {}).items():
        value = headers.get(name.lower())
        if value is None:
            if header.get("required"):
                return f"{label} {status}: the required header {name} is missing"
            continue
        schema = header.get("schema", {})
        candidate = value
        if schema.get("type") == "integer" and re.fullmatch(r"-?[0-9]+", value):
            candidate = int(value)
        problem = schema_problem(document, schema, candidate, f"{label} {status} header {name}")
        if problem:
            return problem
    content = response.get("content")
    if not content:
        if body and not head:
            return f"{label} {status} has a body, but the document describes none"
        return None
    if head:
        return None
    answered = media_type(headers.get("content-type", ""))
    media = next((m for key, m in content.items() if media_type(key) == answered), None)
    if media is None:
        return f"{label} {status} is {answered!r}; the document has {', '.join(content)}"
    schema = media.get("schema", {})
    if answered == "application/json" or answered.endswith("+json"):
        try:
            value = json.loads(body)
        except ValueError as error:
            return f"{label} {status}: the body is not JSON ({error})"
    else:
        value = body
    return schema_problem(document, schema, value, f"{label} {status} body")


def check_message(document, request):
    feed = next((f for f in document.get("x-websocket-feeds", []) if f["path"] == request["feed"]), None)
    if feed is None:
        return f"the live feed {request['feed']} is not in the document"
    if "message" not in feed:
        return None
    try:
        value = json.loads(request["body"])
    except ValueError as error:
        return f"a message of {request['feed']} is not JSON ({error})"
    return schema_problem(document, feed["message"], value, f"message of {request['feed']}")


def main():
    for line in sys.stdin:
        request = json.loads(line)
        try:
            if "load" in request:
                documents[request["load"]] = request["document"]
                problem = None
            elif "check" in request:
                problem = check(documents[request["check"]], request)
            elif "validate" in request:
                Draft202012Validator.check_schema(request["schema"])
                problem = schema_problem(documents[request["validate"]], request["schema"], request["value"], "value")
            else:
                problem = check_message(documents[request["message"]], request)
        except Exception as error:  # a broken document or request is a problem to report, not a crash
            problem = f"the check failed: {type(error).__name__}: {error}"
        sys.stdout.write(json.dumps({"problem": problem} if problem else {"ok": True}) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()

"""A Python process that runs code snippets for the tests of the example's modules.

Loading those modules switches TensorFlow to graph mode, ignores every warning and extends
sys.path for the whole process, and the training tool runs once per process: the tests keep all
of that out of the test process. Protocol on stdin/stdout: 8-byte little-endian length, then a
pickle; a request is the source text, a reply {"out", "err", "result", "error"}.
"""
import contextlib
import io
import os
import pickle
import struct
import sys
import traceback


def main():
    requests = sys.stdin.buffer
    replies = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)  # stray writes to fd 1 (native libraries) must not reach the reply pipe
    namespace = {"__name__": "__worker__"}
    while True:
        header = requests.read(8)
        if len(header) < 8:
            break
        (size,) = struct.unpack("<Q", header)
        code = pickle.loads(requests.read(size))
        out, err = io.StringIO(), io.StringIO()
        reply = {"result": None, "error": None}
        namespace.pop("result", None)
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            try:
                exec(compile(code, "<snippet>", "exec"), namespace)
                reply["result"] = namespace.get("result")
            except BaseException as exc:  # SystemExit of a command line included
                reply["error"] = (type(exc).__name__, str(exc), traceback.format_exc())
        reply["out"], reply["err"] = out.getvalue(), err.getvalue()
        try:
            data = pickle.dumps(reply)
        except Exception:
            reply["result"] = repr(reply["result"])
            data = pickle.dumps(reply)
        replies.write(struct.pack("<Q", len(data)) + data)
        replies.flush()


if __name__ == "__main__":
    main()

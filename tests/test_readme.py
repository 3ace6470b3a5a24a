"""The README's Python examples run as printed: each block in a fresh interpreter, from a folder that
holds the repository's top-level entries (so `examples/data/...` reads as from the repository root,
while files a block writes stay out of the repository). A value shown as a Python literal in the comment
after an expression is the value the expression gives.

A block that needs something the test machine may lack is marked by a comment just before it, such as
`<!-- needs: spark-cluster -->` (never run here) or `<!-- needs: tensorflow -->`."""
import ast
import io
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys
import tokenize

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
NEEDS = re.compile(r"<!--\s*needs:\s*([\w-]+)\s*-->")
# where a block's output reports a warning ("RuntimeWarning: ...", "UserWarning: ..."), except the notes
# an installed library gives about the environment itself
WARNING_LINE = re.compile(r"^\S.*\b\w*Warning: (?!PySpark does not yet fully support pandas)", re.M)


def python_blocks(text):
    """(first line number, code, need or None) of every ```python block."""
    blocks, lines = [], text.splitlines()
    i = 0
    while i < len(lines):
        if lines[i].strip() == "```python":
            before = next((lines[j] for j in range(i - 1, -1, -1) if lines[j].strip()), "")
            need = NEEDS.search(before)
            end = next(j for j in range(i + 1, len(lines)) if lines[j].strip() == "```")
            blocks.append((i + 2, "\n".join(lines[i + 1:end]) + "\n", need.group(1) if need else None))
            i = end
        i += 1
    return blocks


def shown_values(code):
    """(line, expression source, shown value) for each top-level expression whose trailing comment is a
    Python literal, such as `f(x)   # 0.5`."""
    comments = {tok.start[0]: tok.string[1:].strip()
                for tok in tokenize.generate_tokens(io.StringIO(code).readline) if tok.type == tokenize.COMMENT}
    found = []
    for node in ast.parse(code).body:
        if isinstance(node, ast.Expr) and node.end_lineno in comments:
            try:
                shown = ast.literal_eval(comments[node.end_lineno])
            except (ValueError, SyntaxError):
                continue
            found.append((node.end_lineno, ast.get_source_segment(code, node), shown))
    return found


def with_checks(code):
    """The block with an assertion after each expression whose comment shows its value."""
    lines = code.splitlines()
    for line, source, shown in reversed(shown_values(code)):
        lines.insert(line, f"assert ({source}) == {shown!r}, "
                           f"'README shows {shown!r}, the code gives ' + repr({source})")
    return "\n".join(lines) + "\n"


def marks(need):
    if need is None:
        return ()
    if need == "tensorflow":
        return (pytest.mark.needs_tf,)  # skipped, with the reason, where that stack cannot be imported
    return (pytest.mark.skip(reason=f"needs {need.replace('-', ' ')} (marked in README.md)"),)


BLOCKS = [pytest.param(line, code, id=f"line {line}", marks=marks(need)) for line, code, need in
          python_blocks(README.read_text())]


def subprocess_env(**extra):
    """The test's environment for a README run (one native thread per pool, as the suite sets), without
    warning filters of its own."""
    env = dict(os.environ, **extra)
    env.pop("PYTHONWARNINGS", None)
    return env


@pytest.fixture
def repository_view(tmp_path):
    for entry in ROOT.iterdir():
        if entry.name not in (".git", "build"):
            (tmp_path / entry.name).symlink_to(entry)
    return tmp_path


@pytest.mark.parametrize("line, code", BLOCKS)
def test_readme_block_runs_as_printed(line, code, repository_view):
    env = subprocess_env(TF_CPP_MIN_LOG_LEVEL="2")
    done = subprocess.run([sys.executable, "-c", with_checks(code)], cwd=repository_view, env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"README.md block at line {line} failed:\n{done.stderr[-3000:]}"
    assert not WARNING_LINE.search(done.stderr), f"README.md block at line {line} warns:\n{done.stderr[-3000:]}"


def test_readme_job_command_runs_quietly_on_the_sample(repository_view):
    # the set-up block's command after the installation: the first thing a new user runs
    command = next(line for line in README.read_text().splitlines() if "vornik-anomaly-job -df" in line)
    argv = shlex.split(command.split("&&", 1)[1])
    bin_dir = os.path.dirname(sys.executable)
    env = subprocess_env(PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
    done = subprocess.run(argv, cwd=repository_view, env=env, capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr[-3000:]
    assert not WARNING_LINE.search(done.stderr), done.stderr[-3000:]
    record = json.loads((repository_view / argv[argv.index("-output_df") + 1]).read_text())
    assert "error" not in record and len(record["result"]) > 0


def test_readme_blocks_are_found_with_their_marks_and_shown_values():
    text = "\n".join([
        "```", "not python", "```",
        "<!-- needs: spark-cluster -->", "", "```python", "spark()", "```",
        "```python", "x = 2", "x + 1  # 3", "x * 2  # twice x", "len('ab')  # 2", "```",
    ])
    blocks = python_blocks(text)
    assert [(line, need) for line, _, need in blocks] == [(7, "spark-cluster"), (10, None)]
    code = blocks[1][1]
    assert [(line, source, shown) for line, source, shown in shown_values(code)] == [(2, "x + 1", 3),
                                                                                   (4, "len('ab')", 2)]
    namespace = {}
    exec(with_checks(code), namespace)
    with pytest.raises(AssertionError, match=re.escape("README shows 4, the code gives 3")):
        exec(with_checks(code.replace("# 3", "# 4")), {})

"""Runs the candidates of a model search as Spark tasks (the "spark_node_*" execution modes).

Every candidate becomes one Spark job of one task, so that each can be waited for, timed out and
cancelled on its own; the rows every candidate needs travel once, as a broadcast. Candidates,
their results and the shared rows are pickled with cloudpickle, so a search runs the same on a
cluster as in local mode, provided the executors have this package installed.

The driver keeps as many candidates in flight as the cluster has task slots, read again whenever a
candidate is submitted (the executors of a session started for the search register after it starts),
and starts none once the search's budget is spent; a task also refuses to start after the budget (it
may have waited in a busy cluster's queue), except a candidate the search needs whatever the budget. A
task whose evaluation raises comes back as a failed outcome; a task that Spark itself loses (a crashed
worker, an executor that cannot import this package, a cancelled job) or that gives no answer within
its time is counted as failed too, and its job is cancelled, so a lost executor never stalls the search.
A cluster whose application has lost every executor (the master and workers stopped) ends the search
at once with ``SparkClusterLost`` naming the master.
"""

import contextlib
import functools
import logging
import os
import pickle
import queue
import re
import socket
import struct
import sys
import threading
import time
import uuid
from typing import Any, NamedTuple, Optional

from vornik_ts_libs._lazy import import_serially

__all__ = ["SEARCH_MODES", "DONE", "FAILED", "NOT_RUN", "Outcome", "SparkClusterLost", "is_spark_mode",
           "search_session", "run_candidates", "executor_failure"]

LOGGER = logging.getLogger(__name__)

# The execution modes every model search takes: candidates in random or in pool order, here or on Spark.
SEARCH_MODES = ("single_node_random_search", "single_node_complete_search", "spark_node_random_search",
                "spark_node_complete_search")

DONE, FAILED, NOT_RUN = "done", "failed", "not_run"

# Time a task gets beyond the longer of its candidate limit and the search's remaining budget before
# it counts as failed: room for scheduling and pickling, and the bound on waiting for a lost executor.
TASK_GRACE_SECONDS = 30.0

# How often the driver looks for task slots that opened (executors registering) while candidates wait.
SLOT_POLL_SECONDS = 0.5


class Outcome(NamedTuple):
    """What became of one candidate: its status, the evaluation's value (DONE), why it failed
    (FAILED), the seconds its task ran, whether Spark rather than the evaluation failed, and for such
    a failure its cause without the task's own details (what two candidates failing alike share)."""

    status: str
    value: Any = None
    error: Optional[str] = None
    seconds: float = 0.0
    spark_error: bool = False
    cause: Optional[str] = None


def is_spark_mode(mode):
    return isinstance(mode, str) and mode.startswith("spark_node")


def _import_spark_session():
    try:
        import_serially("pyspark.sql")
        from pyspark.sql import SparkSession
    except ImportError:
        return None
    return SparkSession


# Where a session the search starts on a local master listens: its driver, block manager and tasks all
# run in this machine's processes, so nothing needs to reach them from elsewhere.
_LOOPBACK = "127.0.0.1"


def _own_session_settings(configured, master, environ=None):
    """The settings a session the search starts for itself adds to the caller's Spark configuration.

    ``configured`` holds the keys that configuration sets (spark-defaults.conf, ``PYSPARK_SUBMIT_ARGS``)
    and ``master`` the master the session runs on. The web UI stays off, and on a local master the
    driver (with the block manager beside it) listens on loopback only; whatever the configuration
    or ``SPARK_LOCAL_IP`` already says about either is left as it is.
    """
    environ = os.environ if environ is None else environ
    settings = {}
    if "spark.ui.enabled" not in configured:
        settings["spark.ui.enabled"] = "false"
    driver_keys = ("spark.driver.host", "spark.driver.bindAddress")
    if (master.startswith("local") and "SPARK_LOCAL_IP" not in environ
            and not any(key in configured for key in driver_keys)):
        settings.update(dict.fromkeys(driver_keys, _LOOPBACK))
    return settings


# Seconds one master of a standalone cluster may take to accept a connection before it counts as not
# answering: a master on a working network answers in milliseconds.
MASTER_PROBE_SECONDS = 5.0

# Seconds a master that took the connection may take to answer the search's probe: its RPC server
# answers from its network thread, but a busy master or one just started may take a few seconds.
MASTER_ANSWER_SECONDS = 10.0

# One standalone master as Spark reads it: a host name or IPv4 address, or an IPv6 address in brackets,
# then the port, and nothing after it (Spark refuses even a lone trailing "/").
_MASTER_ADDRESS = re.compile(r"(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?):([0-9]{1,5})")


def _standalone_masters(master):
    """The (host, port) of every master a standalone master URL names ("spark://h1:7077,h2:7077"), or an
    empty list for any other master (local, YARN, Kubernetes).

    Raises ValueError, saying what is wrong, for a standalone master URL that Spark would refuse only
    once its context is starting.
    """
    if not isinstance(master, str) or not master.startswith("spark://"):
        return []
    found = []
    for address in master[len("spark://"):].split(","):
        match = _MASTER_ADDRESS.fullmatch(address)
        if match is None or not 0 < int(match.group(2)) < 65536:
            raise ValueError(f"{address!r} is not HOST:PORT with a port from 1 to 65535; a standalone master is "
                             "named spark://HOST:PORT (several as spark://HOST1:PORT1,HOST2:PORT2), with nothing "
                             "after the port")
        found.append((match.group(1).strip("[]"), int(match.group(2))))
    return found


# The probe asks a master's RPC server for an endpoint no Spark process has. A Spark process answers at
# once with an RPC failure ("Could not find ..."), from its network thread: no endpoint sees the message,
# and the master logs no more of it than of any client that disconnects.
_PROBE_ENDPOINT = "vornik-ts-libs-probe"
_RPC_REQUEST, _RPC_RESPONSE, _RPC_FAILURE = 3, 4, 5
_PROBE_REQUEST_ID = 0x766F726E696B  # any id: the answer must carry it back


def _java_utf(text):
    encoded = text.encode()
    return struct.pack(">H", len(encoded)) + encoded


def _probe_request(host, port):
    """One frame of Spark's RPC transport asking the master at host:port for the probe endpoint."""
    # The message: no sender address (a client that does not listen), the receiver's address and
    # endpoint name, then the content, a Java-serialized string.
    body = (b"\x00" + b"\x01" + _java_utf(host) + struct.pack(">i", port) + _java_utf(_PROBE_ENDPOINT)
            + b"\xac\xed\x00\x05\x74" + _java_utf("probe"))
    # frame length (its own 8 bytes included), message type, request id, body length, body
    frame = struct.pack(">bqi", _RPC_REQUEST, _PROBE_REQUEST_ID, len(body)) + body
    return struct.pack(">q", 8 + len(frame)) + frame


def _rpc_silence(connection, host, port):
    """Why what took the connection is no Spark master (a few words), or None when it answers the probe
    as Spark's RPC server does."""
    connection.sendall(_probe_request(host, port))
    deadline = time.monotonic() + MASTER_ANSWER_SECONDS

    def receive(size):
        data = b""
        while len(data) < size:
            connection.settimeout(max(0.001, deadline - time.monotonic()))
            chunk = connection.recv(min(size - len(data), 65536))
            if not chunk:
                break
            data += chunk
        return data

    try:
        head = receive(17)  # frame length, message type, request id
        if len(head) < 17:
            return "it took the connection and closed it without an answer"
        length, kind, request_id = struct.unpack(">qbq", head)
        if kind not in (_RPC_RESPONSE, _RPC_FAILURE) or request_id != _PROBE_REQUEST_ID or not 17 <= length < 1 << 20:
            return "it answered, but not as a Spark master"
        # the rest of the answer (Spark's text of the failure) is read too: a connection closed with
        # unread data is reset, which the master would log as a warning
        receive(length - 17)
    except socket.timeout:
        return f"it took the connection but gave no answer within {MASTER_ANSWER_SECONDS:g} s"
    return None


def _probe_master(host, port, converse):
    """Why the master at host:port does not answer (a few words), or None when it does; ``converse``
    also asks it the probe, which tells a Spark master from anything else that takes connections."""
    try:
        with socket.create_connection((host, port), timeout=MASTER_PROBE_SECONDS) as connection:
            return _rpc_silence(connection, host, port) if converse else None
    except OSError as exc:
        return exc.strerror or str(exc) or type(exc).__name__


def _unresponsive_masters(master, converse=False):
    """Why no master of a standalone master URL answers ("host:port: reason; ..."), or None when one does
    or the master is not a standalone one."""
    try:
        addresses = _standalone_masters(master)
    except ValueError:
        return None  # a URL Spark refuses on its own: nothing to ask
    reasons = []
    for host, port in addresses:
        reason = _probe_master(host, port, converse)
        if reason is None:
            return None
        reasons.append(f"{host}:{port}: {reason}")
    return "; ".join(reasons) or None


def _plain_rpc(configured):
    """Whether the configuration leaves Spark's RPC unencrypted and unauthenticated, so that a master
    answers the probe in the clear (with authentication or TLS it would drop the connection). RPC's TLS
    is its own setting: Spark does not turn it on with ``spark.ssl.enabled``."""
    return not any(str(configured.get(key, "false")).strip().lower() == "true"
                   for key in ("spark.authenticate", "spark.ssl.rpc.enabled"))


class _SessionStartError(Exception):
    """Why the search could not start its own Spark session, in words that follow "could not start a
    Spark session for the search"."""


def _start_own_session(session_class):
    from pyspark import SparkConf, SparkContext

    # The JVM starts first, so that the configuration Spark read there (spark-defaults.conf,
    # PYSPARK_SUBMIT_ARGS) says what the caller has already chosen.
    try:
        SparkContext._ensure_initialized()
    except Exception as exc:
        raise _SessionStartError(f"(its Java process did not start: {type(exc).__name__}: {exc}). Spark needs "
                                 "Java 17 or newer (java on the PATH or JAVA_HOME)") from exc
    configured = dict(SparkConf().getAll())
    source = "SPARK_MASTER" if os.environ.get("SPARK_MASTER") else "spark.master"
    master = os.environ.get("SPARK_MASTER") or configured.get("spark.master", "local[*]")
    try:
        _standalone_masters(master)
    except ValueError as exc:
        raise _SessionStartError(f"on the master {master}: {exc}. Correct the master in {source}") from None
    # Spark itself tries an unanswering standalone master for about a minute before it gives up, and
    # names the cause only in its log.
    unresponsive = _unresponsive_masters(master, converse=_plain_rpc(configured))
    if unresponsive:
        raise _SessionStartError(f"on the master {master}: All masters are unresponsive ({unresponsive}). Start "
                                 "the master, or name one that runs in SPARK_MASTER or spark.master")
    builder = session_class.builder.appName("vornik_ts_libs model search").config(
        "spark.ui.showConsoleProgress", "false")
    if os.environ.get("SPARK_MASTER"):
        builder = builder.master(master)
    for key, value in _own_session_settings(configured, master).items():
        builder = builder.config(key, value)
    try:
        return builder.getOrCreate()
    except Exception as exc:
        unresponsive = _unresponsive_masters(master)
        reason = f"All masters are unresponsive ({unresponsive}); Spark reported " if unresponsive else ""
        raise _SessionStartError(f"on the master {master}: {reason}{type(exc).__name__}: {exc}") from exc


@contextlib.contextmanager
def search_session(mode, logger=LOGGER):
    """The Spark session a "spark_node_*" search runs in, or None to run on this machine.

    The caller's active session (or running Spark context) is used as it is. Without one, a
    session is started for the search and stopped after it; its master comes from Spark's own
    configuration (``SPARK_MASTER`` in the environment, else ``spark.master`` as spark-submit
    resolves it, local by default). That session keeps its web UI off and, on a local master,
    listens on loopback only (see ``_own_session_settings``). When pyspark cannot be imported the
    search runs on this machine's processes and one log line says so.
    """
    session_class = _import_spark_session()
    if session_class is None:
        logger.info("%s: pyspark cannot be imported; the candidates are evaluated on this machine's processes.",
                    mode)
        yield None
        return
    session = session_class.getActiveSession()
    if session is None:
        from pyspark import SparkContext

        if SparkContext._active_spark_context is not None:
            # A context the caller runs (from another thread, or without a session object): join it,
            # and leave stopping it to its owner.
            session = session_class.builder.getOrCreate()
    if session is not None:
        yield session
        return
    try:
        session = _start_own_session(session_class)
    except _SessionStartError as exc:
        raise RuntimeError(f"{mode}: could not start a Spark session for the search {exc}; the single_node modes "
                           "run without Spark.") from exc.__cause__
    context = session.sparkContext
    if "PYSPARK_PYTHON" not in os.environ and context.master.startswith("local"):
        # Local workers must run this interpreter (and so see this package), not whatever "python3"
        # is first on the PATH; cluster executors keep Spark's own choice.
        context.pythonExec = sys.executable
    logger.info("%s: started Spark session on master %s for this search.", mode, context.master)
    try:
        yield session
    finally:
        session.stop()


_MISSING = object()


def _shared_value(payload):
    # A Python worker that Spark reuses keeps the broadcast object, so the rows are unpickled once
    # per worker rather than once per candidate.
    shared = getattr(payload, "_vornik_shared", _MISSING)
    if shared is _MISSING:
        shared = pickle.loads(payload.value)
        payload._vornik_shared = shared
    return shared


def _run_task(payload, evaluate, candidate, wall_deadline, _):
    started = time.time()
    if wall_deadline is not None and started >= wall_deadline:
        return NOT_RUN, None, 0.0
    try:
        value = evaluate(candidate, _shared_value(payload))
    except Exception as exc:  # the driver logs and skips it, as the single-node modes do
        return FAILED, f"{type(exc).__name__}: {exc}", time.time() - started
    from pyspark import cloudpickle

    return DONE, cloudpickle.dumps(value), time.time() - started


_TRACEBACK = "Traceback (most recent call last):"
# "Job aborted ...: Task 0 in stage 5.0 failed 4 times, most recent failure: Lost task 0.3 in stage 5.0
# (TID 11) (host executor 1): <cause>": the part before the cause names the task and the executor.
_LOST_TASK = re.compile(r"^.*most recent failure: Lost task .*?\(TID \d+\)(?: \([^)]*\))?: ")


def _python_exception_line(text):
    """The last line of the last Python traceback in text (the exception's type and message), or None."""
    at = text.rfind(_TRACEBACK)
    if at < 0:
        return None
    line = None
    for raw in text[at + len(_TRACEBACK):].splitlines():
        if raw.startswith("\tat ") or raw.startswith("Driver stacktrace"):
            break  # the JVM's stack that follows a traceback it carries
        if raw.strip() and not raw[0].isspace() and not raw.startswith("SQLSTATE"):
            line = raw.strip()
    return line


def _spark_error(exc):
    """(failure text, cause) of a Spark job that failed: the first line of Spark's report, and the Python
    exception's own last line, which Spark puts deep inside a traceback (an executor that cannot import
    this package reports only "An exception was thrown from the Python worker:" in its first line)."""
    java = getattr(exc, "java_exception", None)
    text = str(java.toString()) if java is not None else f"{type(exc).__name__}: {exc}"
    first = text.strip().splitlines()[0] if text.strip() else type(exc).__name__
    if len(first) > 600:
        first = first[:600] + "..."
    python_line = _python_exception_line(text)
    if python_line is None:
        return first, _LOST_TASK.sub("", first)
    if python_line not in first:
        first = f"{first} {python_line}"
    return first, python_line


def executor_failure(outcomes):
    """A sentence saying that Spark's executors failed every candidate that ran, the same way, with
    Spark's failure text; None when a candidate was evaluated (its evaluation may still have raised),
    none ran, or the Spark failures differ."""
    ran = [o for o in outcomes if o.status != NOT_RUN]
    if not ran or not all(o.spark_error for o in ran) or len({o.cause for o in ran}) != 1:
        return None
    text = f"the Spark executors failed all {len(ran)} candidates that ran, the same way: {ran[0].error}"
    if (ran[0].cause or "").startswith("ModuleNotFoundError"):
        text += (". Install the missing package for the Python interpreter the executors run (PYSPARK_PYTHON, "
                 "or python3 on their PATH)")
    return text


def _executor_list(context):
    """(id, cores) of every executor the application has now, the driver included (in local mode it is
    the one executor). Raises whatever reading them raises.

    PySpark has no public list of executors: its status tracker lists jobs and stages only, the driver's
    REST status needs the web UI (which a session of the search's own keeps off) and the master's JSON
    page a port the master URL does not name. So Spark's status store is read through the Java context,
    here alone; test_executor_list_reads_a_running_session fails on a Spark release that moves it.
    """
    executors = context._jsc.sc().statusStore().executorList(True)
    return [(str(e.id()), int(e.totalCores())) for e in map(executors.apply, range(executors.size()))]


class _Executors:
    """Reads the executors of the application a search runs on (None where they cannot be read), and
    says so in the log the first time they cannot."""

    def __init__(self, context, logger):
        self.context, self.logger, self.said = context, logger, False

    def __call__(self):
        try:
            return _executor_list(self.context)
        except Exception as exc:  # noqa: BLE001 - a Spark without the status store: the search goes on
            if not self.said:
                self.said = True
                master = str(getattr(self.context, "master", "") or "")
                lost = "" if master.startswith("local") else (
                    ", and a cluster that loses every executor is noticed only by the tasks' time-outs")
                cause = (str(exc).strip().splitlines() or [""])[0][:300]
                self.logger.warning("The executors of the Spark application on master %s cannot be read (%s: %s): "
                                    "the search runs as many candidates at once as defaultParallelism says%s.",
                                    master, type(exc).__name__, cause, lost)
            return None


def _task_slots(context, executors):
    """Candidates the cluster runs at once now: the cores of the registered executors (``executors``, or
    None where they cannot be read) per task, at least ``defaultParallelism``. Read at every submission,
    since a session's executors register after it starts (before they do, ``defaultParallelism`` of a
    cluster is 2)."""
    slots = int(context.defaultParallelism)
    if executors:
        task_cpus = max(1, int(context.getConf().get("spark.task.cpus", "1")))
        slots = max(slots, sum(cores for _, cores in executors) // task_cpus)
    return max(1, slots)


# Seconds a cluster application may have no executor, after it had some, before the search counts the
# cluster as lost while its master still answers (time for the master to start replacements); with no
# master answering either, the cluster is lost at once.
EXECUTOR_LOSS_SECONDS = 30.0

# How often the driver looks at the application's executors while candidates run.
CLUSTER_POLL_SECONDS = 1.0


class SparkClusterLost(RuntimeError):
    """The Spark cluster a search runs on is gone: its application has no executors left."""


class _ClusterWatch:
    """Tells when the application of a cluster (not a local master) has lost every executor it had."""

    def __init__(self, context, executors):
        self.master = str(getattr(context, "master", "") or "")
        self.executors = executors
        self.watching = bool(self.master) and not self.master.startswith("local")
        # read before the first candidate is submitted, so that executors lost at once are seen to go
        self.had_executors = self.watching and bool(self._count())
        self.empty_since = None

    def _count(self):
        """Executors the application has now, the driver not counted; None where they cannot be read."""
        listed = self.executors()
        return None if listed is None else sum(1 for name, _ in listed if name != "driver")

    def lost(self, now):
        """None while the cluster serves the search, else the reason it is counted as lost."""
        if not self.watching:
            return None
        count = self._count()
        if count is None:
            return None
        if count > 0:
            self.had_executors, self.empty_since = True, None
            return None
        if not self.had_executors:
            return None  # executors that have not registered yet
        if self.empty_since is None:
            self.empty_since = now
        unresponsive = _unresponsive_masters(self.master)
        if unresponsive:
            return f"the application has no executors left and no master answers (All masters are unresponsive: " \
                   f"{unresponsive})"
        if now - self.empty_since >= EXECUTOR_LOSS_SECONDS:
            return f"the application has had no executors for {now - self.empty_since:.0f} s and the master " \
                   "started none in their place"
        return None


class _Running(NamedTuple):
    group: str
    expires: float
    timeout: float


def run_candidates(session, evaluate, candidates, shared, *, deadline=None, candidate_limit=None,
                   need_more=None, describe=repr, logger=LOGGER):
    """Evaluate ``evaluate(candidate, shared)`` for every candidate, each as one Spark task.

    Parameters
    ----------
    session : SparkSession
    evaluate : callable
        Module-level function (it is pickled by reference); may raise, which fails its candidate.
    candidates : list
        Picklable candidates, started in this order.
    shared : object
        Broadcast once and handed to every evaluation (the training rows and settings).
    deadline : float or None
        ``time.monotonic()`` value after which no candidate starts.
    candidate_limit : float or None
        Seconds one candidate may take; with the remaining budget it sets the task's timeout.
    need_more : callable or None
        ``need_more(finished_outcomes)``: whether, with nothing running, the next candidate runs
        whatever the budget: it starts past the deadline, and its task runs even when it waited in the
        queue past it (a search that promises at least one result, as its first candidate).
    describe : callable
        Text of a candidate in log lines.

    Returns
    -------
    list of Outcome
        In candidate order; candidates never started are NOT_RUN.

    Raises
    ------
    SparkClusterLost
        As soon as the application of a cluster master has lost every executor it had and no master
        answers (or none has come back within ``EXECUTOR_LOSS_SECONDS``), naming the master; the running
        candidates' jobs are cancelled.
    """
    from pyspark import cloudpickle

    context = session.sparkContext
    payload = context.broadcast(cloudpickle.dumps(shared))
    search_id = uuid.uuid4().hex[:12]
    outcomes = [Outcome(NOT_RUN)] * len(candidates)
    finished = []
    answers = queue.Queue()
    running = {}
    wall_offset = time.time() - time.monotonic()

    work = queue.Queue()

    def worker():
        # Long-lived threads: Spark pins each Python thread to a JVM thread and a gateway connection.
        while True:
            item = work.get()
            if item is None:
                return
            index, wall_deadline, group = item
            context.setJobGroup(group, f"model search candidate {index}: {describe(candidates[index])}",
                                interruptOnCancel=True)
            started = time.monotonic()
            try:
                task = functools.partial(_run_task, payload, evaluate, candidates[index], wall_deadline)
                (status, body, seconds), = context.parallelize([index], 1).map(task).collect()
                if status == DONE:
                    outcome = Outcome(DONE, pickle.loads(body), None, seconds)
                elif status == FAILED:
                    outcome = Outcome(FAILED, None, body, seconds)
                else:
                    outcome = Outcome(NOT_RUN)
            except BaseException as exc:  # lost worker, cancelled job, unpicklable candidate
                text, cause = _spark_error(exc)
                outcome = Outcome(FAILED, None, "Spark task failed: " + text, time.monotonic() - started, True,
                                  cause)
            answers.put((index, outcome))

    threads = []

    def add_thread():
        thread = threading.Thread(target=worker, name=f"spark-search-{search_id}-{len(threads)}", daemon=True)
        thread.start()
        threads.append(thread)

    executors = _Executors(context, logger)
    watch = _ClusterWatch(context, executors)
    next_watch = time.monotonic()
    next_index, stuck = 0, 0
    try:
        while True:
            slots = _task_slots(context, executors()) if next_index < len(candidates) else 0
            while next_index < len(candidates) and len(running) < slots:
                now = time.monotonic()
                in_budget = deadline is None or now < deadline
                needed = need_more is not None and not running and need_more(finished)
                if not in_budget and not needed:
                    break
                if deadline is None and candidate_limit is None:
                    timeout = float("inf")
                else:
                    remaining = deadline - now if in_budget and deadline is not None else 0.0
                    timeout = max(candidate_limit or 0.0, remaining) + TASK_GRACE_SECONDS
                group = f"vornik-search-{search_id}-{next_index}"
                wall_deadline = deadline + wall_offset if in_budget and deadline is not None and not needed else None
                running[next_index] = _Running(group, now + timeout, timeout)
                while len(threads) - stuck < len(running):
                    add_thread()
                work.put((next_index, wall_deadline, group))
                next_index += 1
            if not running:
                break
            now = time.monotonic()
            if watch.watching and now >= next_watch:
                next_watch = now + CLUSTER_POLL_SECONDS
                reason = watch.lost(now)
                if reason is not None:
                    raise SparkClusterLost(
                        f"The Spark cluster of the master {watch.master} is lost: {reason}. The search stopped at "
                        f"once, with {len(running)} candidates running and {len(candidates) - next_index} not "
                        "started; restart the cluster and run the search again, or use a single_node mode.")
            wait = min(r.expires for r in running.values()) - now
            if next_index < len(candidates) and (deadline is None or now < deadline):
                wait = min(wait, SLOT_POLL_SECONDS)  # executors that register open more slots
            if watch.watching:
                wait = min(wait, max(0.0, next_watch - now))
            try:
                index, outcome = answers.get(timeout=None if wait == float("inf") else max(0.0, wait))
            except queue.Empty:
                now = time.monotonic()
                for index in [i for i, r in running.items() if r.expires <= now]:
                    late = running.pop(index)
                    context.cancelJobGroup(late.group)
                    stuck += 1  # its thread may never come back; the next candidate gets a new one
                    outcome = Outcome(FAILED, None, f"Spark task gave no result within {late.timeout:.1f} s and "
                                      "was cancelled", late.timeout, True, "gave no result within its time")
                    logger.warning("candidate %s failed: %s", describe(candidates[index]), outcome.error)
                    outcomes[index] = outcome
                    finished.append(outcome)
                continue
            if index not in running:
                stuck -= 1  # the answer of a task already counted as failed after its timeout
                continue
            del running[index]
            if outcome.spark_error:
                logger.warning("candidate %s failed: %s", describe(candidates[index]), outcome.error)
            outcomes[index] = outcome
            finished.append(outcome)
    finally:
        for late in running.values():
            context.cancelJobGroup(late.group)
        for _ in threads:
            work.put(None)
        with contextlib.suppress(Exception):
            payload.unpersist(blocking=False)
    return outcomes

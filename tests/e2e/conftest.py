"""conftest.py -- pytest fixtures over netlab: labs that are always torn down, the
single-node shortcut, and the nodes' output attached to a failing test's report."""

import signal

import pytest

import netlab


# A plain kill of the run (SIGTERM) still tears the labs down: it becomes an interrupt.
def _terminated(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


signal.signal(signal.SIGTERM, _terminated)


@pytest.fixture
def makeLab(tmp_path):
    """makeLab(n) -> a Lab of n hosts, closed after the test; its files (node
    output, data directories) stay under the test's tmp_path."""
    labs = []

    def make(n=2):
        lab = netlab.Lab(n, workdir=str(tmp_path / f"lab{len(labs)}"))
        labs.append(lab)
        return lab

    yield make
    for lab in labs:
        lab.close()


@pytest.fixture
def makeNode(makeLab):
    """makeNode(*args, name=, port=, ...) -> a started node alone on a host of its own."""
    def make(*args, **kw):
        return makeLab(1).hosts[0].startNode(*args, **kw)
    return make


@pytest.fixture
def node(makeNode):
    """A started node alone on one host."""
    return makeNode()


@pytest.fixture(autouse=True)
def noNodeFaults():
    """Fails the test during which a node wrote a sanitizer report or ended by a
    fault, with the report. Torn down after the test's labs are closed."""
    yield
    faults = netlab.collectFaults()
    if faults:
        pytest.fail("a node failed:\n\n" + "\n\n".join(faults), pytrace=False)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        for lab in list(netlab._openLabs):
            for n in lab.nodes():
                if n.outPath:
                    report.sections.append((f"{n!r} run {n.runs}", n.logs()[-20000:]))


def pytest_sessionfinish(session, exitstatus):
    netlab.closeAllLabs()
    # Labs kept for a whole module end after its last test: what their nodes wrote
    # since then still fails the run.
    faults = netlab.collectFaults()
    if faults:
        print("\na node failed after the last test that used it:\n\n" + "\n\n".join(faults), flush=True)
        session.exitstatus = pytest.ExitCode.TESTS_FAILED

"""What every integration stage prints: "ok NAME" or "FAIL NAME: reason" per
check, and at the end "STAGE: N passed, M failed"; and how a stage runs the
tools that make and judge its files."""

import subprocess

# No tool may hang a stage.
TIMEOUT = 120

passed = 0
failed = 0


def ok(name, note=""):
    global passed
    passed += 1
    print(f"ok {name}" + (f" ({note})" if note else ""), flush=True)


def fail(name, reason):
    global failed
    failed += 1
    reason = " ".join(str(reason).split())
    if len(reason) > 600:
        reason = reason[:600] + "..."
    print(f"FAIL {name}: {reason}", flush=True)


def summary(stage):
    """Prints the stage's last line; the exit status of the stage."""
    print(f"{stage}: {passed} passed, {failed} failed", flush=True)
    return 1 if failed else 0


def run(cmd, check=True, timeout=TIMEOUT):
    """Runs a tool under the timeout; with `check`, a failure raises
    RuntimeError with the end of its error output."""
    r = subprocess.run([str(c) for c in cmd], capture_output=True, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed: {r.stderr.decode(errors='replace')[-400:]}")
    return r

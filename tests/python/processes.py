"""Child processes for the tests, each the leader of a process group of its own: a child that a test gives up
on, or leaves running when it fails, is killed with everything that it started, so that nothing outlives the
run. The group stays in the test's session, whose scheduling the child shares (a session of its own would
also be a scheduling group of its own, spared the load that the test runs beside)."""
import contextlib
import os
import signal
import subprocess


def kill_group(process):
    """Kills what is left of `process`'s group and reaps `process`."""
    with contextlib.suppress(ProcessLookupError):
        os.killpg(process.pid, signal.SIGKILL)
    process.wait()


@contextlib.contextmanager
def started(command, **options):
    """Starts `command` as `subprocess.Popen` does, in a group of its own. Leaving with an exception, or with
    the child still running, kills the group; a child that ended by itself keeps what it started, which may
    still be cleaning up after it (MPI's helper removes its session folder)."""
    process = subprocess.Popen(command, process_group=0, **options)
    try:
        yield process
    except BaseException:
        kill_group(process)
        raise
    finally:
        if process.poll() is None:
            kill_group(process)
        for stream in (process.stdin, process.stdout, process.stderr):
            if stream:
                stream.close()


def run(command, timeout, **options):
    """As `subprocess.run(command, capture_output=True, text=True, timeout=timeout)`. On the timeout the
    child's group is killed first, since a grandchild left holding a pipe would keep the output open."""
    with started(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **options) as process:
        try:
            stdout, stderr = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired as expired:
            kill_group(process)
            expired.stdout, expired.stderr = process.communicate()
            raise
    return subprocess.CompletedProcess(command, process.returncode, stdout, stderr)

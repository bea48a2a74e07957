"""Starting the development tools (vantrel-devbridge, vantrel-simcomfy) from
the Python scripts: the benchmarks and the Windows smoke test."""
import subprocess


def start_tool(path, args, stderr=subprocess.DEVNULL):
    """Starts a tool and returns (process, base URL), read from the
    "<tool> listening on http://HOST:PORT" line it writes first."""
    proc = subprocess.Popen([path, *args], stdout=subprocess.PIPE, stderr=stderr, text=True)
    line = proc.stdout.readline().strip()
    if " listening on " not in line:
        proc.kill()
        proc.wait()
        log = getattr(stderr, "name", None)
        raise SystemExit(f"{path} did not start: {line!r}" + (f"; see {log}" if log else ""))
    return proc, line.split(" listening on ", 1)[1]

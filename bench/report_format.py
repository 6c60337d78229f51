"""What the benchmark report's sections share: the runs of one benchmark
program read from its JSON file, the machine and the compiler, and the
formats of times, rates and ratios."""
import json
import os
import platform
import re
import subprocess

SIZES = ["1KB", "100KB", "1MB", "16MB", "64MB"]
PLACES = ["start", "end", "hidden", "absent"]
FILLERS = ["shallow", "deep", "realistic"]


def load_runs(path):
    """Median real time (ms) and counters per benchmark name."""
    if not os.path.exists(path):
        return {}
    with open(path) as file:
        data = json.load(file)
    samples, medians, spreads = {}, {}, {}
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    for run in data.get("benchmarks", []):
        name = re.sub(r"(/iterations:\d+)?(/repeats:\d+)?/(real|manual)_time$", "", run["run_name"])
        if run.get("error_occurred"):
            medians[name] = {"error": run.get("error_message", "failed")}
            continue
        entry = {k: v for k, v in run.items() if isinstance(v, (int, float))}
        entry["ms"] = run["real_time"] * scale[run["time_unit"]]
        if run["run_type"] == "aggregate":
            if run["aggregate_name"] == "median":
                medians[name] = entry
            elif run["aggregate_name"] == "cv":
                spreads[name] = run["real_time"]
        else:
            samples.setdefault(name, []).append(entry)
    for name, spread in spreads.items():
        if name in medians:
            medians[name]["cv"] = spread
    for name, entries in samples.items():
        if name in medians:
            continue
        middle = sorted(entries, key=lambda e: e["ms"])[len(entries) // 2]
        medians[name] = middle
    return medians


def machine():
    cpu = "unknown"
    with open("/proc/cpuinfo") as file:
        for line in file:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    memory = 0
    with open("/proc/meminfo") as file:
        for line in file:
            if line.startswith("MemTotal:"):
                memory = int(line.split()[1]) / (1024 * 1024)
    os_name = platform.system()
    if os.path.exists("/etc/os-release"):
        with open("/etc/os-release") as file:
            fields = dict(line.rstrip("\n").split("=", 1) for line in file if "=" in line)
        os_name = fields.get("PRETTY_NAME", os_name).strip('"')
    return cpu, os.cpu_count(), memory, os_name, platform.release()


def compiler(build_dir):
    path = "c++"
    cache = os.path.join(build_dir, "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache) as file:
            for line in file:
                if line.startswith("CMAKE_CXX_COMPILER:"):
                    path = line.split("=", 1)[1].strip()
    try:
        return subprocess.run([path, "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        return path


def ms(value):
    """A time given in milliseconds, with its unit."""
    if value is None:
        return "–"
    if value >= 1000:
        return f"{value / 1000:.2f} s"
    if value >= 100:
        return f"{value:.0f} ms"
    if value >= 1:
        return f"{value:.1f} ms"
    if value >= 0.1:
        return f"{value:.3f} ms"
    return f"{value * 1000:.2f} µs"


def rate(entry):
    if not entry or "bytes_per_second" not in entry:
        return "–"
    value = entry["bytes_per_second"] / 1e6
    return f"{value / 1000:.1f} GB/s" if value >= 1000 else f"{value:.0f} MB/s"


def ratio(a, b):
    if not a or not b or "ms" not in a or "ms" not in b or b["ms"] <= 0:
        return None
    return a["ms"] / b["ms"]


def fmt_ratio(value, digits=2):
    return "–" if value is None else f"{value:.{digits}f}×"


def judged(ok, measured_all):
    """A goal's verdict: False when what was measured misses it; None (not
    measured) when it held on what was measured but a quick run left out
    part of what the goal names; else True."""
    if not ok:
        return False
    return True if measured_all else None


def mark(ok):
    if ok is None:
        return "not measured"
    return "met" if ok else "**not met**"


def verdict(ok):
    """The verdict as the console line of scripts/bench shows it."""
    return "not measured" if ok is None else ("met" if ok else "NOT MET")

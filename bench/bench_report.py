#!/usr/bin/env python3
"""Writes the markdown report of one scripts/bench run from the benchmarks'
JSON files and the simulator session's figures: the machine, every measured
figure and each goal marked met or not met."""
import json
import os
import platform
import re
import statistics
import subprocess
import sys

SIZES = ["1KB", "100KB", "1MB", "16MB", "64MB"]
PLACES = ["start", "end", "absent"]
FILLERS = ["shallow", "deep"]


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


def mark(ok):
    return "met" if ok else "**not met**"


def main():
    results, build_dir, output, quick = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "quick"
    poll = load_runs(os.path.join(results, "poll.json"))
    init = load_runs(os.path.join(results, "init.json"))
    host = load_runs(os.path.join(results, "host.json"))
    launch = load_runs(os.path.join(results, "launch.json"))
    settings = load_runs(os.path.join(results, "settings.json"))
    with open(os.path.join(results, "session.json")) as file:
        session = json.load(file)
    with open(os.path.join(results, "context.json")) as file:
        context = json.load(file)

    def errors(runs):
        return [f"{name}: {e['error']}" for name, e in runs.items() if "error" in e]

    failed = errors(poll) + errors(init) + errors(host) + errors(launch) + errors(settings)
    sizes = [s for s in SIZES if any(k.split("/")[1] == s for k in poll if k.startswith("copy/"))]
    cpu, cores, memory, os_name, kernel = machine()
    lines = []
    out = lines.append
    out("# Benchmarks")
    out("")
    out(f"Measured by `scripts/bench{' --quick' if quick else ''}` on {context['date']} at commit "
        f"`{context['commit']}`{' (with uncommitted changes)' if context['dirty'] else ''}.")
    out("")
    out(f"- Machine: {cpu}, {cores} cores, {memory:.0f} GiB of memory; {os_name}, Linux {kernel}")
    out(f"- Compiler: {compiler(build_dir)}; CMake preset `bench` (Release)")
    out(f"- Load average at the start and the end of the run: {context['load_start']} and {context['load_end']} "
        "(other work on the machine shows in the absolute times; the ratios are of the same run)")
    repeats = "one run of each" if quick else "medians of 3 interleaved repetitions (the 64 MB parses: one run)"
    out(f"- Times: wall-clock, {repeats}. Memory: peak heap above what was held before, all threads, "
        "counted at every allocation (bench/heap_counter.cpp), as a multiple of the text's size.")
    if failed:
        out("")
        out("**Benchmarks that failed:** " + "; ".join(failed))
    out("")

    goals = []

    # --- the poll ---
    out("## One poll of the import confirmation")
    out("")
    out("The scene texts: an XML declaration and a root `scene` whose children are filler and the garment's "
        "model set (`name=\"Shirt\" modelset=\"active\"`), first (start), last (end) or replaced by an element "
        "of the same length whose name differs in one byte (absent). Filler: shallow objects (3 levels) or "
        "chains of elements 250 levels deep (at 1 KB the deepest chain that fits). No `&` anywhere.")
    out("")
    out("Baselines on the same bytes (the garment-at-end text): a copy of the text (`std::string`, the "
        "floor), a bare TinyXML parse, and a pugixml parse with the same four-level search. Beside the "
        "parse, the two parts of a poll that parses besides it, each alone with its share of the parse: "
        "the nesting pass, and the confirmation's search over the parsed document (with the garment last "
        "it visits every element of the four levels).")
    out("")
    out("| Size | Filler | Copy | TinyXML parse | TinyXML peak | Nesting pass | Search | pugixml parse + search | pugixml vs TinyXML | pugixml peak |")
    out("|---|---|---|---|---|---|---|---|---|---|")
    for size in sizes:
        for filler in FILLERS:
            copy = poll.get(f"copy/{size}/{filler}")
            tiny = poll.get(f"tinyxml/{size}/{filler}")
            pugi = poll.get(f"pugixml/{size}/{filler}")
            nesting = poll.get(f"nesting_pass/{size}/{filler}")
            search = poll.get(f"search/{size}/{filler}")
            faster = ratio(tiny, pugi)

            def share(part):
                part_ratio = ratio(part, tiny)
                return f"{ms(part and part.get('ms'))} ({'–' if part_ratio is None else f'{part_ratio:.1%}'})"

            out(f"| {size} | {filler} | {ms(copy and copy.get('ms'))} ({rate(copy)}) | "
                f"{ms(tiny and tiny.get('ms'))} ({rate(tiny)}) | {fmt_ratio(tiny and tiny.get('peak_x'), 1)} | "
                f"{share(nesting)} | {share(search)} | "
                f"{ms(pugi and pugi.get('ms'))} ({rate(pugi)}) | "
                f"{'–' if faster is None else f'{faster:.0f}× faster'} | {fmt_ratio(pugi and pugi.get('peak_x'), 1)} |")
    out("")
    out("The poll in three forms: `scene_holds_garment` (one poll, nothing kept); a job's poll "
        "(`SceneMemory::holds_garment`) that sees the text of its previous poll again (unchanged); and a "
        "job's poll whose text differs from the previous one in a byte near its end (changed). "
        "Each time with its ratio: to the copy where the poll needs no parse, to the bare TinyXML parse "
        "where it parses.")
    out("")
    out("| Size | Filler | Garment | One poll | × | Unchanged | × copy | Changed | × | Peak heap (one poll) |")
    out("|---|---|---|---|---|---|---|---|---|---|")
    parse_ratios, unchanged_ratios, absent_ratios, first_absent_ratios, peaks = [], [], [], [], []
    for size in sizes:
        for filler in FILLERS:
            copy = poll.get(f"copy/{size}/{filler}")
            tiny = poll.get(f"tinyxml/{size}/{filler}")
            for place in PLACES:
                key = f"{size}/{place}/{filler}"
                once = poll.get(f"poll/once/{key}")
                same = poll.get(f"poll/unchanged/{key}")
                changed = poll.get(f"poll/changed/{key}")
                base, base_name = (copy, "copy") if place == "absent" else (tiny, "TinyXML")
                once_ratio, changed_ratio, same_ratio = ratio(once, base), ratio(changed, base), ratio(same, copy)
                if place == "absent":
                    # The goal is of a job's poll on a changed text; the first
                    # poll of a job, with nothing kept, is shown beside it.
                    if changed_ratio is not None:
                        absent_ratios.append((changed_ratio, f"changed {key}"))
                    if once_ratio is not None:
                        first_absent_ratios.append((once_ratio, f"one poll {key}"))
                else:
                    parse_ratios += [(r, f"{form} {key}") for r, form in ((once_ratio, "one poll"), (changed_ratio, "changed")) if r is not None]
                if size in ("16MB", "64MB") and same_ratio is not None:
                    unchanged_ratios.append((same_ratio, key))
                if place != "absent" and once and tiny and "peak_x" in once and "peak_x" in tiny:
                    peaks.append((once["peak_x"] - tiny["peak_x"], key))
                out(f"| {size} | {filler} | {place} | {ms(once and once.get('ms'))} | "
                    f"{fmt_ratio(once_ratio)} {base_name} | {ms(same and same.get('ms'))} | {fmt_ratio(same_ratio)} | "
                    f"{ms(changed and changed.get('ms'))} | {fmt_ratio(changed_ratio)} {base_name} | "
                    f"{fmt_ratio(once and once.get('peak_x'), 1)} |")
    spreads = sorted(e["cv"] for k, e in poll.items() if k.startswith(("tinyxml/", "poll/once/")) and "cv" in e)
    if spreads:
        out("")
        out(f"Spread of the parses' repetitions (coefficient of variation): median {statistics.median(spreads):.0%}, "
            f"largest {spreads[-1]:.0%}: on this machine at this load a ratio near 1.1× lies within the noise.")
    out("")

    def worst(pairs):
        return max(pairs) if pairs else (None, "not measured")

    value, where = worst(unchanged_ratios)
    measured_64 = any(k.startswith("64MB") for _, k in unchanged_ratios)
    goals.append(("A poll on an unchanged 16 MB or 64 MB scene costs at most 2× a copy of the text",
                  value is not None and value <= 2.0 and measured_64,
                  f"worst {fmt_ratio(value)} ({where}){'' if measured_64 else '; 64 MB not measured'}"))
    value, where = worst(absent_ratios)
    large, large_where = worst([(r, k) for r, k in absent_ratios if re.search(r" (16|64)MB/", k)])
    first, first_where = worst(first_absent_ratios)
    goals.append(("A poll on a changed text without the garment (and without `&`) costs at most 2× the copy",
                  value is not None and value <= 2.0,
                  f"worst {fmt_ratio(value)} ({where}); at 16 and 64 MB worst {fmt_ratio(large)} ({large_where}); "
                  f"a job's first poll, with nothing kept, worst {fmt_ratio(first)} ({first_where})"))
    value, where = worst(parse_ratios)
    goals.append(("A poll that parses costs at most 1.1× the bare TinyXML parse, at every size",
                  value is not None and value <= 1.1, f"worst {fmt_ratio(value)} ({where})"))
    value, where = worst(peaks)
    goals.append(("Peak heap of a poll: TinyXML's own DOM plus at most one copy of the text",
                  value is not None and value <= 1.05,
                  f"poll's peak minus the bare parse's peak: at most {fmt_ratio(value)} the text ({where})"))

    # --- the simulator ---
    out("## A simulator session on a 64 MB scene that never confirms")
    out("")
    out(f"`devkit/make-sandbox --plain 9 --behaviour 9=scene-file:SCENE`, SCENE a {session['scene_mb']} MB "
        "scene without the garment (shallow filler, no `&`); `tessiva-sim … menu \"Render to Vantaro\" "
        f"wait-jobs {session['wait_seconds']}` inside `devkit/sandbox-run`, no busy threads, timed by "
        "`/usr/bin/time` (the simulator's process: the plug-in's job and the stand-in live library's "
        "reading of the scene file, which it reads again only when another one is published; the stand-in "
        "renderer is a process of its own).")
    out("")
    def cpu(run):
        return run["user"] + run["system"]

    large, small = session["large"], session["small"]
    per_second = cpu(large) / large["wall"] if large["wall"] > 0 else None
    out("| Scene | Wall | User | System | Processor time per second of wall time |")
    out("|---|---|---|---|---|")
    for label, run in ((f"{session['scene_mb']} MB", large), ("1 KB (the same session without the scene's size)", small)):
        out(f"| {label} | {run['wall']:.1f} s | {run['user']:.2f} s | {run['system']:.2f} s | "
            f"{cpu(run) / run['wall']:.3f} s |")
    out("")
    read = poll.get(f"standin_read/{session['scene_mb']}MB")
    same = poll.get(f"poll/unchanged/{session['scene_mb']}MB/absent/shallow")
    first = poll.get(f"poll/once/{session['scene_mb']}MB/absent/shallow")
    if read and same and first and "ms" in read and "ms" in same and "ms" in first:
        polls = session["wait_seconds"] / (1.0 + same["ms"] / 1000.0)
        scene_cost = cpu(large) - cpu(small)
        reading = read["ms"] / 1000
        plugin = (first["ms"] + (polls - 1) * same["ms"]) / 1000
        out(f"The scene's size costs the session {scene_cost:.2f} s of processor time (the difference of the "
            f"two). From the benchmarks above: the stand-in live library's `scene_xml` reads the "
            f"{session['scene_mb']} MB file whole once, when it has been published (`read_whole_file`, straight "
            f"into a string of the file's size), in {ms(read['ms'])}, with a peak heap of "
            f"{fmt_ratio(read.get('peak_x'), 1)} the text, and at the later polls only looks at the file's "
            f"identity; the plug-in's poll of the unchanged text takes {ms(same['ms'])}, its first poll (copy "
            f"and scan) {ms(first['ms'])}. Over about {polls:.0f} polls that is {reading:.2f} s of the "
            f"stand-in's reading against {plugin:.2f} s of the plug-in's own polls "
            f"({plugin / large['wall']:.3f} s per second of wall time), plus the plug-in's `strlen` of each "
            "text the library hands it.")
        out("")
    else:
        out("The split between the stand-in's reading and the plug-in's polls needs the 64 MB benchmarks "
            "(a run without `--quick`).")
        out("")
    goals.append(("A simulator session whose job waits 15 s on a 64 MB scene that never confirms uses under "
                  "0.1 s of processor time per second of wall time, the stand-in's own reading included",
                  per_second is not None and per_second < 0.1 and session["scene_mb"] == 64,
                  f"{'–' if per_second is None else f'{per_second:.3f}'} s per s"))

    # --- the rest ---
    out("## Entry, log, render command, settings save, renderer start")
    out("")
    out("| Benchmark | Time | Notes |")
    out("|---|---|---|")
    for bundles in (0, 2, 32):
        entry = init.get(f"plugin_init/bundles:{bundles}")
        out(f"| `TzApiPluginInit`, {bundles} bundles installed | {ms(entry and entry.get('ms'))} | "
            "first call in a fresh process (the settings object is built), host library stand-in |")
    entry = host.get("log_line")
    out(f"| one log line | {ms(entry and entry.get('ms'))} | written and flushed to `sceneapi.log` |")
    command, export = host.get("render_export/command"), host.get("render_export/standin_export")
    own = command["ms"] - export["ms"] if command and export and "ms" in command and "ms" in export else None
    out(f"| `render_export` | {ms(command and command.get('ms'))} | the whole command on the host's thread, "
        "its job's thread started (the job runs on after the command returns) |")
    out(f"| the stand-in's export alone | {ms(export and export.get('ms'))} | writes the placeholder FBX file |")
    out(f"| `render_export`'s own cost beyond the export | {ms(own)} | the difference of the two |")
    for size in ("1KB", "256KB"):
        entry = host.get(f"settings_save/{size}")
        out(f"| settings save, {size} preferences file | {ms(entry and entry.get('ms'))} | "
            "parse, new file written, flushed to disk and renamed over the old one |")
    fork, spawn = launch.get("BM_LaunchWithForkAndExecv"), launch.get("BM_LaunchWithPosixSpawn")
    out(f"| renderer start, `fork` + `execv` | {ms(fork and fork.get('ms'))} | from a host with "
        f"{context['host_memory_gb']} GB of touched memory, started and waited for |")
    out(f"| renderer start, `posix_spawn` (the plug-in's) | {ms(spawn and spawn.get('ms'))} | "
        f"{fmt_ratio(ratio(fork, spawn), 0)} faster than `fork` + `execv` |")
    out("")

    # --- the settings files ---
    out("## Settings files on the host's main thread")
    out("")
    out("Each settings file at the most that the bounds let TinyXML do (256 KiB, 1024 elements and "
        "attributes, 1000 levels with every element at the bottom, a file without a root looked at whole) "
        "and beyond them (not read, or not read on). The renderer's `VT9Settings.xml` as the settings "
        "object reads it at start, one read of the preferences file (a render command makes two), and a "
        "save of both settings into it (flushed to disk; a file beyond the bounds, or one that would "
        "print beyond them, kept aside).")
    out("")
    out("| File | Renderer settings read | Preferences read | Preferences save |")
    out("|---|---|---|---|")
    shapes, costs = [], []
    for name in settings:
        parts = name.split("/")
        if len(parts) == 3 and parts[0] == "settings_file" and parts[2] not in shapes:
            shapes.append(parts[2])
    for shape in shapes:
        cells = []
        for operation in ("renderer_read", "preferences_read", "preferences_save"):
            entry = settings.get(f"settings_file/{operation}/{shape}")
            cells.append(ms(entry and entry.get("ms")))
            if entry and "ms" in entry:
                costs.append((entry["ms"], f"{operation} {shape}"))
        out(f"| {shape.replace('_', ' ')} | " + " | ".join(cells) + " |")
    out("")
    worst_cost, worst_name = max(costs) if costs else (None, "not measured")
    goals.append(("Any settings file costs the host's main thread under 50 ms (read or save)",
                  worst_cost is not None and worst_cost < 50,
                  f"at most {ms(worst_cost)} ({worst_name})" if worst_cost is not None else "not measured"))

    out("## Goals")
    out("")
    out("| Goal | Measured | |")
    out("|---|---|---|")
    for goal, ok, measured in goals:
        out(f"| {goal} | {measured} | {mark(ok)} |")
    out("")

    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    with open(output, "w") as file:
        file.write("\n".join(lines))
    for goal, ok, measured in goals:
        print(f"{'met    ' if ok else 'NOT MET'}  {goal}: {measured}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes the markdown report of one scripts/bench run from the benchmarks'
JSON files and the simulator sessions' figures: the machine, every measured
figure and each goal marked met or not met."""
import json
import os
import sys

from poll_report import poll_sections, session_sections
from report_format import SIZES, compiler, load_runs, machine, mark, ms, fmt_ratio, ratio


def main():
    results, build_dir, output, quick = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "quick"
    poll = load_runs(os.path.join(results, "poll.json"))
    init = load_runs(os.path.join(results, "init.json"))
    host = load_runs(os.path.join(results, "host.json"))
    launch = load_runs(os.path.join(results, "launch.json"))
    with open(os.path.join(results, "session.json")) as file:
        session = json.load(file)
    with open(os.path.join(results, "context.json")) as file:
        context = json.load(file)

    def errors(runs):
        return [f"{name}: {e['error']}" for name, e in runs.items() if "error" in e]

    failed = errors(poll) + errors(init) + errors(host) + errors(launch)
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
        "counted at every allocation and anonymous mapping (bench/heap_counter.cpp), as a multiple of "
        "the text's size.")
    if failed:
        out("")
        out("**Benchmarks that failed:** " + "; ".join(failed))
    out("")

    goals = poll_sections(poll, sizes, out)
    goals += session_sections(session, poll, out)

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
    for size in ("1KB", "1MB"):
        entry = host.get(f"settings_save/{size}")
        out(f"| settings save, {size} preferences file | {ms(entry and entry.get('ms'))} | "
            "parse, new file written, flushed to disk and renamed over the old one |")
    fork, spawn = launch.get("BM_LaunchWithForkAndExecv"), launch.get("BM_LaunchWithPosixSpawn")
    out(f"| renderer start, `fork` + `execv` | {ms(fork and fork.get('ms'))} | from a host with "
        f"{context['host_memory_gb']} GB of touched memory, started and waited for |")
    out(f"| renderer start, `posix_spawn` (the plug-in's) | {ms(spawn and spawn.get('ms'))} | "
        f"{fmt_ratio(ratio(fork, spawn), 0)} faster than `fork` + `execv` |")
    out("")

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

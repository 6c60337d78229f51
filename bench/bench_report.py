#!/usr/bin/env python3
"""Writes the markdown report of one scripts/bench run from the benchmarks'
JSON files and the simulator sessions' figures: the machine, every measured
figure and each goal marked met or not met."""
import json
import os
import sys

from poll_report import poll_sections, session_sections
from report_format import SIZES, compiler, load_runs, machine, mark, ms, fmt_ratio, ratio, verdict

# bench/renderer_settings_benchmark.cpp's shapes, in its order.
RENDERER_SETTINGS_SHAPES = ["typical", "1100_elements", "400_entries", "300KiB_in_7_elements",
                            "400000_entries_22MB_folder_first", "400000_entries_22MB_folder_last",
                            "32MiB_of_entries_folder_last", "32MiB_of_empty_elements_folder_last",
                            "32MiB_nested_without_folder", "32MiB_of_references_folder_last",
                            "one_element_of_30000_attributes", "sparse_1GiB"]

# bench/settings_benchmark.cpp's shapes, in its order.
SETTINGS_SHAPES = ["typical", "size_at_the_limit", "elements_at_the_limit", "attributes_at_the_limit",
                   "deepest_with_every_element_at_the_bottom", "rootless_scanned_whole",
                   "beyond_400000_elements_in_1.6MB", "beyond_60000_elements_in_240KB", "beyond_sparse_1GiB"]


def main():
    results, build_dir, output, quick = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "quick"
    poll = load_runs(os.path.join(results, "poll.json"))
    init = load_runs(os.path.join(results, "init.json"))
    host = load_runs(os.path.join(results, "host.json"))
    launch = load_runs(os.path.join(results, "launch.json"))
    settings = load_runs(os.path.join(results, "settings.json"))
    renderer_settings = load_runs(os.path.join(results, "renderer_settings.json"))
    with open(os.path.join(results, "session.json")) as file:
        session = json.load(file)
    with open(os.path.join(results, "context.json")) as file:
        context = json.load(file)

    def errors(runs):
        return [f"{name}: {e['error']}" for name, e in runs.items() if "error" in e]

    failed = (errors(poll) + errors(init) + errors(host) + errors(launch) + errors(settings) +
              errors(renderer_settings))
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
    costs = []
    for shape in SETTINGS_SHAPES:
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

    # --- the renderer's settings file at the host's start ---
    out("## The renderer's settings file at the host's start")
    out("")
    out("`VT9Settings.xml` read by the pass that stops once the default textures folder is decided, in "
        "windows of 64 KiB growing fourfold, up to the read limit of 32 MiB (a longer file reads as its "
        "first 32 MiB; a sparse one ends at its first hole): the read alone, and `TzApiPluginInit` in a "
        "fresh process (the settings object built).")
    out("")
    out("| File | Read | `TzApiPluginInit` |")
    out("|---|---|---|")
    entry_costs = []
    for shape in RENDERER_SETTINGS_SHAPES:
        read = renderer_settings.get(f"renderer_settings/read/{shape}")
        init_entry = renderer_settings.get(f"renderer_settings/plugin_init/{shape}")
        if init_entry and "ms" in init_entry:
            entry_costs.append((init_entry["ms"], shape))
        out(f"| {shape.replace('_', ' ')} | {ms(read and read.get('ms'))} | "
            f"{ms(init_entry and init_entry.get('ms'))} |")
    out("")
    worst_entry, worst_shape = max(entry_costs) if entry_costs else (None, "not measured")
    goals.append(("`TzApiPluginInit` under 0.25 s with any renderer settings file",
                  worst_entry is not None and worst_entry < 250,
                  f"at most {ms(worst_entry)} ({worst_shape})" if worst_entry is not None else "not measured"))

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
        print(f"{verdict(ok):12}  {goal}: {measured}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

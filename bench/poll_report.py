"""The report's sections on the import confirmation's polls and on the
simulator sessions; each returns the goals it measured, as (goal, met,
measured) triples."""
from report_format import FILLERS, PLACES, fmt_ratio, judged, ms, rate, ratio

GOAL_SIZES = ("1MB", "16MB", "64MB")


def worst(pairs):
    return max(pairs) if pairs else (None, "not measured")


def poll_sections(poll, sizes, out):
    goals = []
    out("## The scene recognizer beside the parsers")
    out("")
    out("The scene texts: an XML declaration and a root `scene` whose children are filler and the garment's "
        "model set (`name=\"Shirt\" modelset=\"active\"`), first (start) or last (end); last but still "
        "hidden (`modelset=\"hidden\"`, as a scene names the garment while the renderer loads it); or replaced "
        "by an element of the same length whose name differs in one byte (absent). Filler: shallow objects "
        "(3 levels), chains of elements 250 levels deep (at 1 KB the deepest chain that fits), or a "
        "realistic scene graph (nodes with a transform, a mesh whose positions and normals are float arrays "
        "in text, and a material; 4 levels; at 1 KB no whole node fits). No `&` anywhere.")
    out("")
    out("On the same bytes: the recognizer alone (`SceneRecognizer::recognize` on the text with a job's four "
        "`\\0` bytes), a bare TinyXML parse (of the garment-at-end text), TinyXML's parse with the "
        "confirmation's search, and pugixml's parse (`load_buffer`) with the same search, its memory from one "
        "arena that stays warm from parse to parse (pugixml at its best). Each ratio is the "
        "recognizer's time over the other's; the peak is the recognizer's heap beyond what it held before.")
    out("")
    out("| Size | Filler | Garment | Recognizer | TinyXML parse | TinyXML + search | pugixml + search | "
        "× TinyXML parse | × pugixml | Recognizer's peak |")
    out("|---|---|---|---|---|---|---|---|---|---|")
    for size in sizes:
        for filler in FILLERS:
            tiny = poll.get(f"tinyxml/{size}/{filler}")
            for place in PLACES:
                key = f"{size}/{place}/{filler}"
                recognizer = poll.get(f"recognizer/{key}")
                searched = poll.get(f"tinyxml_search/{key}")
                pugi = poll.get(f"pugixml/{key}")
                out(f"| {size} | {filler} | {place} | {ms(recognizer and recognizer.get('ms'))} ({rate(recognizer)}) | "
                    f"{ms(tiny and tiny.get('ms'))} | {ms(searched and searched.get('ms'))} | "
                    f"{ms(pugi and pugi.get('ms'))} | {fmt_ratio(ratio(recognizer, tiny), 3)} | "
                    f"{fmt_ratio(ratio(recognizer, pugi))} | {fmt_ratio(recognizer and recognizer.get('peak_x'), 4)} |")
    out("")
    out("Baselines: a copy of the text into a buffer that every iteration reuses (`memcpy`, touched before), "
        "the same into a fresh `std::string` (bound by the new pages), the nesting pass alone, and the "
        "confirmation's search alone over a parsed document, with peaks of TinyXML's and pugixml's trees.")
    out("")
    out("| Size | Filler | Copy (warm) | Fresh copy | Nesting pass | Search alone | TinyXML peak | pugixml peak |")
    out("|---|---|---|---|---|---|---|---|")
    for size in sizes:
        for filler in FILLERS:
            copy = poll.get(f"copy/{size}/{filler}")
            fresh = poll.get(f"fresh_copy/{size}/{filler}")
            nesting = poll.get(f"nesting_pass/{size}/{filler}")
            search = poll.get(f"search/{size}/{filler}")
            tiny = poll.get(f"tinyxml/{size}/{filler}")
            pugi = poll.get(f"pugixml/{size}/end/{filler}")
            out(f"| {size} | {filler} | {ms(copy and copy.get('ms'))} ({rate(copy)}) | "
                f"{ms(fresh and fresh.get('ms'))} | {ms(nesting and nesting.get('ms'))} | "
                f"{ms(search and search.get('ms'))} | {fmt_ratio(tiny and tiny.get('peak_x'), 1)} | "
                f"{fmt_ratio(pugi and pugi.get('peak_x'), 1)} |")
    out("")

    out("## One poll of the import confirmation")
    out("")
    out("A job's poll (`SceneMemory::holds_garment` on the `\\0`-terminated text, as the live library hands "
        "it over): the job's first poll, with a fresh memory; while it waits (garment hidden or absent), a "
        "poll that sees the text of its previous poll again (unchanged) and one whose text differs from the "
        "previous one in a byte near its end, after the garment (changed; the two texts take turns: read on "
        "from the reading's last checkpoint before the change), or in a byte of the root's start tag (changed "
        "at the start: read again from the start, the honest worst case); and the "
        "poll that ends the wait, its kept text the same but for the garment's state (confirming). A text in "
        "which the garment's name cannot occur (absent) is answered in one pass and nothing of it is kept; "
        "any other is read by the recognizer where it lies, and kept (copied, from where it differs from the "
        "kept one) unless it holds the garment. Ratios: to the warm copy where nothing is read, to the bare "
        "TinyXML parse where the recognizer reads; × pugixml is the worst of the row's reading polls over "
        "pugixml with the search. Peaks: heap and mappings beyond what the memory held before the poll (a "
        "first poll that keeps its text holds the copy).")
    out("")
    out("| Size | Filler | Garment | First poll | × | Unchanged | × copy | Changed | × | Changed at the start | × | "
        "Confirming | × | × pugixml | Peak, first | Peak, later |")
    out("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    reading, pugixml_ratios, peaks, unchanged, first_clean, changed_clean = [], [], [], [], [], []
    for size in sizes:
        for filler in FILLERS:
            copy = poll.get(f"copy/{size}/{filler}")
            tiny = poll.get(f"tinyxml/{size}/{filler}")
            for place in PLACES:
                key = f"{size}/{place}/{filler}"
                first = poll.get(f"poll/first/{key}")
                same = poll.get(f"poll/unchanged/{key}")
                changed = poll.get(f"poll/changed/{key}")
                changed_start = poll.get(f"poll/changed-start/{key}")
                confirming = poll.get(f"poll/confirming/{key}")
                pugi = poll.get(f"pugixml/{key}")
                base, base_name = (copy, "copy") if place == "absent" else (tiny, "TinyXML")
                forms = {"first": first, "changed": changed, "changed-start": changed_start, "confirming": confirming}
                ratios = {form: ratio(entry, base) for form, entry in forms.items()}
                to_pugixml = [(ratio(entry, pugi), f"{form} {key}") for form, entry in forms.items()
                              if place != "absent" and ratio(entry, pugi) is not None]
                later = changed if changed else confirming
                if size in GOAL_SIZES:
                    if place == "absent":
                        first_clean += [(ratios["first"], key)] if ratios["first"] is not None else []
                        changed_clean += [(ratios["changed"], key)] if ratios["changed"] is not None else []
                    else:
                        reading += [(r, f"{form} {key}") for form, r in ratios.items() if r is not None]
                        pugixml_ratios += to_pugixml
                        if later and "peak_x" in later:
                            peaks.append((later["peak_x"], key))
                    if ratio(same, copy) is not None:
                        unchanged.append((ratio(same, copy), key))
                worst_pugixml = max(to_pugixml)[0] if to_pugixml else None
                out(f"| {size} | {filler} | {place} | {ms(first and first.get('ms'))} | "
                    f"{fmt_ratio(ratios['first'], 3)} {base_name} | {ms(same and same.get('ms'))} | "
                    f"{fmt_ratio(ratio(same, copy))} | {ms(changed and changed.get('ms'))} | "
                    f"{fmt_ratio(ratios['changed'], 3)} | {ms(changed_start and changed_start.get('ms'))} | "
                    f"{fmt_ratio(ratios['changed-start'], 3)} | {ms(confirming and confirming.get('ms'))} | "
                    f"{fmt_ratio(ratios['confirming'], 3)} | {fmt_ratio(worst_pugixml)} | "
                    f"{fmt_ratio(first and first.get('peak_x'), 3)} | {fmt_ratio(later and later.get('peak_x'), 4)} |")
    spreads = sorted(e["cv"] for k, e in poll.items() if k.startswith(("tinyxml", "recognizer/", "poll/")) and "cv" in e)
    if spreads:
        out("")
        out(f"Spread of the repetitions (coefficient of variation): median {spreads[len(spreads) // 2]:.0%}, "
            f"largest {spreads[-1]:.0%}.")
    out("")

    out("## Attributes per element")
    out("")
    out("Texts of 1 MB whose elements (empty, below the root) have 1 to 4,096 attributes each (`a0=\"1\"`, "
        "`a1=\"1\"`, …), the garment last but hidden, so that every attribute is read and checked against "
        "the element's others: the recognizer alone, a changed poll, pugixml with the search. Per byte "
        "against 8 attributes: the recognizer's time over its time on the text of 8 (the texts are the "
        "same size).")
    out("")
    out("| Attributes | Recognizer | Changed poll | pugixml + search | Per byte × 8 attributes | × pugixml |")
    out("|---|---|---|---|---|---|")
    eight = poll.get("attributes/recognizer/8")
    slopes = []
    for count in (1, 8, 32, 256, 4096):
        recognizer = poll.get(f"attributes/recognizer/{count}")
        changed = poll.get(f"attributes/changed/{count}")
        pugi = poll.get(f"attributes/pugixml/{count}")
        slope = ratio(recognizer, eight)
        if slope is not None and count > 8:
            slopes.append((slope, f"{count} attributes"))
        out(f"| {count} | {ms(recognizer and recognizer.get('ms'))} ({rate(recognizer)}) | "
            f"{ms(changed and changed.get('ms'))} | {ms(pugi and pugi.get('ms'))} | {fmt_ratio(slope)} | "
            f"{fmt_ratio(ratio(changed, pugi))} |")
    out("")

    # The changed poll of the memory-speed goals: 16 MB, each filler.
    to_copy, to_warm_pugixml, small_polls, start_to_copy = [], [], [], []
    for filler in FILLERS:
        key = f"16MB/hidden/{filler}"
        changed = poll.get(f"poll/changed/{key}")
        start = poll.get(f"poll/changed-start/{key}")
        if ratio(start, poll.get(f"copy/16MB/{filler}")) is not None:
            start_to_copy.append((ratio(start, poll.get(f"copy/16MB/{filler}")), key))
        if ratio(changed, poll.get(f"copy/16MB/{filler}")) is not None:
            to_copy.append((ratio(changed, poll.get(f"copy/16MB/{filler}")), key))
        if ratio(changed, poll.get(f"pugixml/{key}")) is not None:
            to_warm_pugixml.append((ratio(changed, poll.get(f"pugixml/{key}")), key))
        small = poll.get(f"poll/changed/1KB/hidden/{filler}")
        if ratio(small, poll.get(f"pugixml/1KB/hidden/{filler}")) is not None:
            small_polls.append((ratio(small, poll.get(f"pugixml/1KB/hidden/{filler}")), f"1KB/hidden/{filler}"))

    measured_64 = any(k.startswith("64MB") for _, k in unchanged)
    note_64 = "" if measured_64 else "; 64 MB not measured"
    value, where = worst(reading)
    goals.append(("A poll that decides by the recognizer costs at most 0.1× a bare TinyXML parse of the same "
                  "text, 1–64 MB, shallow, deep and realistic",
                  judged(value is not None and value <= 0.1, measured_64), f"worst {fmt_ratio(value, 3)} ({where}){note_64}"))
    value, where = worst(pugixml_ratios)
    goals.append(("… and at most 1.2× pugixml's parse with the same search",
                  judged(value is not None and value <= 1.2, measured_64), f"worst {fmt_ratio(value)} ({where}){note_64}"))
    value, where = worst(peaks)
    goals.append(("Peak heap of such a poll: at most 0.1× the text beyond the job's kept copy",
                  value is not None and value <= 0.1, f"worst {fmt_ratio(value, 4)} (changed or confirming {where})"))
    # Texts the cache holds whole (1 MB here) are copied at the cache's speed,
    # which a comparison of two texts cannot reach; the goal is of 16 and
    # 64 MB, as before, with the 1 MB figure beside it.
    value, where = worst([(r, k) for r, k in unchanged if not k.startswith("1MB")])
    small, small_where = worst([(r, k) for r, k in unchanged if k.startswith("1MB")])
    goals.append(("A poll of an unchanged 16 MB or 64 MB text costs at most 1.0× a copy of the text into a warm "
                  "buffer", judged(value is not None and value <= 1.0, measured_64),
                  f"worst {fmt_ratio(value)} ({where}){note_64}; at 1 MB worst {fmt_ratio(small)} ({small_where})"))
    value, where = worst(first_clean)
    changed_value, changed_where = worst(changed_clean)
    goals.append(("A job's first poll of a text without the garment costs at most 2× the warm copy "
                  "(and a changed one no more)",
                  value is not None and value <= 2.0 and changed_value is not None and changed_value <= 2.0,
                  f"first: worst {fmt_ratio(value)} ({where}); changed: worst {fmt_ratio(changed_value)} "
                  f"({changed_where})"))
    value, where = worst(slopes)
    goals.append(("An element of 4,096 attributes costs the recognizer per byte at most 2× one of 8",
                  value is not None and value <= 2.0, f"worst {fmt_ratio(value)} ({where})"))
    value, where = worst(small_polls)
    goals.append(("A changed 1 KB poll costs at most 1.5× pugixml's parse with the same search (warm heap)",
                  value is not None and value <= 1.5, f"worst {fmt_ratio(value)} ({where})"))
    value, where = worst(to_copy)
    pugixml_value, pugixml_where = worst(to_warm_pugixml)
    goals.append(("A changed 16 MB poll (shallow, deep, realistic) costs at most 4× a warm copy and 0.7× pugixml "
                  "(warm heap)", value is not None and value <= 4.0 and pugixml_value is not None and
                  pugixml_value <= 0.7,
                  f"worst {fmt_ratio(value)} the copy ({where}), {fmt_ratio(pugixml_value)} pugixml ({pugixml_where}); "
                  f"changed at the start (read whole): worst {fmt_ratio(worst(start_to_copy)[0])} the copy "
                  f"({worst(start_to_copy)[1]})"))
    return goals


def cpu(run):
    return run["user"] + run["system"]


def session_sections(session, poll, out):
    goals = []
    mb = session["scene_mb"]
    out(f"## Simulator sessions on {mb} MB scenes")
    out("")
    out("Inside `devkit/sandbox-run`, `tessiva-sim … menu \"Render to Vantaro\" wait-jobs S`, no busy threads, "
        "timed by `/usr/bin/time` (the simulator's process: the plug-in's job and the stand-in live library, "
        "which reads a scene file again only when another one is published; the stand-in renderer, which "
        "writes the scenes, is a process of its own). Sandboxes from `devkit/make-sandbox --plain 9`:")
    out("")
    out(f"- never confirms: `--behaviour 9=scene-file:SCENE`, SCENE {mb} MB without the garment (shallow "
        f"filler, no `&`), `wait-jobs {session['wait_seconds']}`; and the same with a 1 KB scene;")
    out(f"- changing: `--behaviour 9=changing-scene:{mb}:{session['changing_steps']}`, a {mb} MB scene of "
        "chains 250 levels deep ending in the garment's model set, published anew each second with another "
        "revision on its root (so each differs from the one before from its first bytes on), the model set "
        f"\"loading\" until the {session['changing_steps']}th publication and \"active\" from then on; "
        "`wait-jobs 60`.")
    out("")
    out("| Session | Confirmed | Wall | User | System | Processor time | Per second of wall time | Peak resident |")
    out("|---|---|---|---|---|---|---|---|")
    runs = ((f"never confirms, {mb} MB", session["large"]), ("never confirms, 1 KB", session["small"]),
            (f"changing, {mb} MB deep", session["changing"]))
    for label, run in runs:
        out(f"| {label} | {'yes' if run['confirmed'] else 'no'} | {run['wall']:.1f} s | {run['user']:.2f} s | "
            f"{run['system']:.2f} s | {cpu(run):.2f} s | {cpu(run) / run['wall']:.3f} s | "
            f"{run['resident_kb'] / 1024:.0f} MB |")
    out("")
    read = poll.get(f"standin_read/{mb}MB")
    if read and "ms" in read:
        out(f"The stand-in live library's `scene_xml` reads a published {mb} MB file whole (`read_whole_file`, "
            f"straight into a string of the file's size) in {ms(read['ms'])}, with a peak heap of "
            f"{fmt_ratio(read.get('peak_x'), 1)} the text; in the changing session it does so at each "
            "publication, and holds the old text beside the new one while it reads.")
        out("")
    large = session["large"]
    per_second = cpu(large) / large["wall"] if large["wall"] > 0 else None
    goals.append((f"A simulator session whose job waits {session['wait_seconds']} s on a {mb} MB scene that never "
                  "confirms uses under 0.1 s of processor time per second of wall time, the stand-in's own "
                  "reading included", judged(per_second is not None and per_second < 0.1, mb == 64),
                  f"{'–' if per_second is None else f'{per_second:.3f}'} s per s"))
    changing = session["changing"]
    goals.append((f"The changing {mb} MB deep scene is confirmed; its whole simulator session takes at most 5 s "
                  "of processor time and peaks at most at 400 MB resident",
                  judged(changing["confirmed"] and cpu(changing) <= 5.0 and changing["resident_kb"] <= 400 * 1024, mb == 64),
                  f"{'confirmed' if changing['confirmed'] else 'not confirmed'}, {cpu(changing):.2f} s, "
                  f"{changing['resident_kb'] / 1024:.0f} MB, {changing['wall']:.1f} s wall"))
    return goals

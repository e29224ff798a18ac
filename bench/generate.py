#!/usr/bin/env python3
"""Writes deterministic JSON inputs for bench/run.

  generate.py records OUT [--mb 100] [--seed 1]
      One object of records like those of twitter.json (statuses with users,
      entities, long ids, ASCII and non-ASCII text, emoji, escapes) and of
      citm_catalog.json (events and performances with nested arrays of prices
      and seat categories, non-ASCII names).
  generate.py numbers OUT [--mb 100] [--seed 1]
      A FeatureCollection like canada.json: polygons whose rings are arrays of
      [longitude, latitude] pairs printed with 17 significant digits.
  generate.py documents DIR [--seed 1]
      The test suites' documents, each a few hundred KB, in the shapes of the
      real-world corpus: records.json (twitter.json and citm_catalog.json),
      escaped.json (twitterescaped.json), numbers.json (canada.json),
      catalog.json (a deep catalog, as citm_catalog.json with a tree of
      categories), mesh.pretty.json (mesh.pretty.json, indented with trailing
      blanks) and numerals.json (numbers.json, with the numerals at the edges
      of the double range).
  generate.py small DIR [--count 2000] [--seed 1]
      A folder of small files of 200 B to 20 KB (median about 1.2 KB, as on
      an ordinary system): configuration files, package manifests and API
      responses, some indented by 2 or 4 spaces, some on one line.

The same kind, size (or count) and seed always give the same bytes (for one Python 3
release). The file (or folder) is written under OUT.tmp and renamed, so a
cached OUT is always complete.
"""

import argparse
import json
import os
import random
import shutil
import sys

WORDS = (
    "the quick brown fox jumps over lazy dog json parser speed test value array object "
    "string number true false null record event seat price area block topic venue "
    "music opera theatre concert ballet jazz rock festival morning evening tonight"
).split()
NON_ASCII = [
    "名前", "前田あゆみ", "第一印象", "なんか怖っ", "ありがとう", "東京", "大阪", "野球部",
    "Arrière-scène", "2ème balcon", "Théâtre du Châtelet", "Opéra Bastille", "Zürich", "Ñandú",
    "Привет мир", "Москва", "Ελληνικά", "中文测试", "한국어", "שלום", "مرحبا",
    "😋", "✨", "😊", "❤️", "✋", "😘", "💖", "🎵", "🚀", "👍🏽",
]
ESCAPES = ["\n", "\t", '"', "\\", "/", "\r", "\u0001", "\u001f", "\u2028"]
SOURCES = [
    '<a href="http://twitter.com/download/iphone" rel="nofollow">Twitter for iPhone</a>',
    '<a href="http://twitter.com/download/android" rel="nofollow">Twitter for Android</a>',
    '<a href="https://mobile.twitter.com" rel="nofollow">Mobile Web (M5)</a>',
]
LANGUAGES = ["ja", "en", "fr", "ru", "es", "de", "zh", "ko"]


def text(rng, words, special=0.2):
    """A sentence of ASCII words mixed with non-ASCII pieces and escapes."""
    parts = []
    for _ in range(words):
        r = rng.random()
        if r < special:
            parts.append(rng.choice(NON_ASCII))
        elif r < special + 0.05:
            parts.append(rng.choice(ESCAPES))
        else:
            parts.append(rng.choice(WORDS))
    return " ".join(parts)


def date(rng):
    return "%s %s %02d %02d:%02d:%02d +0000 %d" % (
        rng.choice(["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"]),
        rng.choice(["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]),
        rng.randint(1, 28), rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59), rng.randint(2008, 2014))


def user(rng):
    uid = rng.randint(10000, 3000000000)
    return {
        "id": uid,
        "id_str": str(uid),
        "name": text(rng, rng.randint(1, 3), 0.4),
        "screen_name": "user%d" % rng.randint(0, 10**6),
        "location": rng.choice(["", "東京", "Paris, France", "Москва", "New York"]),
        "description": text(rng, rng.randint(0, 20), 0.3),
        "url": None if rng.random() < 0.7 else "http://example.com/%d" % rng.randint(0, 10**5),
        "entities": {"description": {"urls": []}},
        "protected": False,
        "followers_count": rng.randint(0, 100000),
        "friends_count": rng.randint(0, 5000),
        "listed_count": rng.randint(0, 100),
        "created_at": date(rng),
        "favourites_count": rng.randint(0, 50000),
        "utc_offset": None if rng.random() < 0.5 else rng.choice([32400, -18000, 3600]),
        "time_zone": None if rng.random() < 0.5 else rng.choice(["Tokyo", "Irkutsk", "Paris"]),
        "geo_enabled": rng.random() < 0.3,
        "verified": False,
        "statuses_count": rng.randint(0, 200000),
        "lang": rng.choice(LANGUAGES),
        "profile_background_color": "%06X" % rng.randint(0, 0xFFFFFF),
        "profile_image_url": "http://pbs.twimg.com/profile_images/%d/%x_normal.jpeg"
        % (rng.randint(10**8, 10**9), rng.getrandbits(64)),
        "profile_use_background_image": rng.random() < 0.8,
        "default_profile": rng.random() < 0.5,
        "following": False,
    }


def status(rng):
    sid = rng.randint(5 * 10**17, 6 * 10**17)  # past 2^53, as in twitter.json
    tweet = {
        "metadata": {"result_type": "recent", "iso_language_code": rng.choice(LANGUAGES)},
        "created_at": date(rng),
        "id": sid,
        "id_str": str(sid),
        "text": text(rng, rng.randint(3, 30)),
        "source": rng.choice(SOURCES),
        "truncated": False,
        "in_reply_to_status_id": None,
        "in_reply_to_user_id": None if rng.random() < 0.6 else rng.randint(10**6, 3 * 10**9),
        "user": user(rng),
        "geo": None,
        "coordinates": None if rng.random() < 0.9 else [round(rng.uniform(-180, 180), 8), round(rng.uniform(-90, 90), 8)],
        "retweet_count": rng.randint(0, 5000),
        "favorite_count": rng.randint(0, 5000),
        "entities": {
            "hashtags": [{"text": text(rng, 1, 0.5), "indices": [rng.randint(0, 70), rng.randint(70, 140)]}
                         for _ in range(rng.randint(0, 3))],
            "symbols": [],
            "urls": [],
            "user_mentions": [{"screen_name": "user%d" % rng.randint(0, 10**6), "name": text(rng, 2, 0.5),
                               "id": rng.randint(10**6, 3 * 10**9), "indices": [0, rng.randint(5, 15)]}
                              for _ in range(rng.randint(0, 2))],
        },
        "favorited": False,
        "retweeted": rng.random() < 0.1,
        "lang": rng.choice(LANGUAGES),
    }
    return tweet


def performance(rng):
    return {
        "id": rng.randint(339887544, 339890000),
        "eventId": rng.randint(138586341, 138590000),
        "logo": None if rng.random() < 0.5 else "/images/UE0AAAAACEKo6QAAAAVDSVRN",
        "name": None if rng.random() < 0.7 else text(rng, 3, 0.5),
        "prices": [{"amount": rng.choice([9500, 23750, 30400, 66500, 90250, 171000]),
                    "audienceSubCategoryId": 337100890, "seatCategoryId": rng.randint(338937290, 338937300)}
                   for _ in range(rng.randint(1, 6))],
        "seatCategories": [{"areas": [{"areaId": rng.randint(205705993, 205706010), "blockIds": []}
                                      for _ in range(rng.randint(1, 8))],
                            "seatCategoryId": rng.randint(338937290, 338937300)}
                           for _ in range(rng.randint(1, 4))],
        "seatMapImage": None,
        "start": rng.randint(1372701600000, 1404237600000),
        "venueCode": rng.choice(["PLEYEL_PLEYEL", "OPERA_BASTILLE", "THEATRE_DU_CHATELET"]),
        "rating": round(rng.uniform(0, 5), rng.randint(1, 4)),
    }


def event(rng, eid):
    return {
        "description": None if rng.random() < 0.5 else text(rng, rng.randint(5, 25), 0.25),
        "id": eid,
        "logo": None if rng.random() < 0.4 else "/images/UE0AAAAAB%dAAAAAVDSVRN" % rng.randint(0, 999),
        "name": text(rng, rng.randint(2, 6), 0.3),
        "subTopicIds": [rng.randint(337184262, 337184300) for _ in range(rng.randint(1, 4))],
        "subjectCode": None,
        "subtitle": None,
        "topicIds": [rng.randint(324846098, 324846110) for _ in range(rng.randint(1, 3))],
    }


def write_records(out, target, rng):
    """Alternates batches of statuses (indent 2, like twitter.json) and of
    events and performances (indent 4, like citm_catalog.json); one batch in
    five is written with ASCII escapes, like twitterescaped.json."""
    written = out.write('{\n  "statuses": [\n')
    first = True
    eid = 138586341
    while written < target:
        r = rng.random()
        ascii_only = rng.random() < 0.2
        if r < 0.5:
            record = status(rng)
            indent = 2
        elif r < 0.75:
            record = event(rng, eid)
            eid += 1
            indent = 4
        else:
            record = performance(rng)
            indent = 4
        piece = json.dumps(record, ensure_ascii=ascii_only, indent=indent)
        # json.dumps escapes line feeds inside strings, so every raw one is layout.
        piece = "    " + piece.replace("\n", "\n    ")
        if not first:
            written += out.write(",\n")
        first = False
        written += len(piece.encode("utf-8"))
        out.write(piece)
    out.write('\n  ],\n  "search_metadata": {"count": %d, "query": "%s", "completed_in": 0.087}\n}\n'
              % (eid, "\\u6628\\u65e5 \\ud83d\\ude0b"))


def write_numbers(out, target, rng):
    """Polygons of closed rings; each point a small step from the last, rounded
    to 6 decimals and printed with 17 significant digits (as canada.json)."""
    written = out.write('{"type":"FeatureCollection",\n"features":[\n')
    feature = 0
    while written < target:
        if feature > 0:
            written += out.write(",\n")
        rings = []
        for _ in range(rng.randint(1, 8)):
            x = rng.uniform(-140.0, -52.0)
            y = rng.uniform(41.0, 83.0)
            points = []
            for _ in range(rng.randint(50, 3000)):
                x = round(x + rng.uniform(-0.02, 0.02), 6)
                y = round(y + rng.uniform(-0.02, 0.02), 6)
                points.append("[%.17g,%.17g]" % (x, y))
            points.append(points[0])
            rings.append("[" + ",".join(points) + "]")
        piece = ('{\n    "type": "Feature",\n"properties": { "name": "Region %d" },\n'
                 '"geometry": {"type":"Polygon","coordinates":[%s]}}' % (feature, ",".join(rings)))
        written += out.write(piece)
        feature += 1
    out.write("\n]\n}\n")


# ---------------------------------------------------------------- test documents

def write_escaped(out, target, rng):
    """Statuses whose text is all ASCII: every non-ASCII character and every
    control character escaped as \\uXXXX (surrogate pairs included)."""
    written = out.write('{"statuses":[')
    first = True
    while written < target:
        piece = json.dumps(status(rng), ensure_ascii=True, separators=(",", ":"))
        if not first:
            written += out.write(",")
        first = False
        written += out.write(piece)
    out.write("]}")


def category(rng, depth):
    """A node of a catalog's tree of categories, `depth` levels more below it."""
    node = {"id": rng.randint(10**8, 10**9), "name": text(rng, rng.randint(1, 4), 0.3),
            "visible": rng.random() < 0.9}
    if depth > 0:
        node["children"] = [category(rng, depth - 1 if i == 0 else min(depth - 1, rng.randint(0, 2)))
                            for i in range(rng.randint(1, 3))]
    return node


def write_catalog(out, target, rng):
    """Name tables keyed by numeric strings, events keyed by id, performances,
    and a tree of categories 40 levels deep (indent 4, as citm_catalog.json)."""
    doc = {"areaNames": {}, "audienceSubCategoryNames": {"337100890": "Abonné"}, "blockNames": {},
           "categories": category(rng, 40), "events": {}, "performances": [], "seatCategoryNames": {},
           "topicSubTopics": {}}
    eid = 138586341
    while len(json.dumps(doc, indent=4, ensure_ascii=False).encode("utf-8")) < target:
        for _ in range(20):
            doc["areaNames"][str(rng.randint(205705993, 205706100))] = text(rng, rng.randint(1, 3), 0.4)
            doc["seatCategoryNames"][str(rng.randint(338937290, 338937400))] = text(rng, 2, 0.3)
            doc["events"][str(eid)] = event(rng, eid)
            doc["performances"].append(performance(rng))
            doc["topicSubTopics"][str(rng.randint(324846098, 324846200))] = [
                rng.randint(337184262, 337184300) for _ in range(rng.randint(0, 5))]
            eid += 1
    out.write(json.dumps(doc, indent=4, ensure_ascii=False))


def write_mesh(out, target, rng):
    """A mesh as an old json.dumps indents it: four spaces a level, ", " and a
    line feed between items (so every line but the last of an array ends in a
    blank), positions and normals with 12 significant digits, colours and
    indices as integers."""
    count = max(100, target // 160)
    doc = {
        "batches": [{"indexRange": [0, count * 3], "usedBones": [22], "vertexRange": [0, count]}],
        "colors": [rng.choice([4278190080, 4294967295, 4286611584]) for _ in range(count // 4)],
        "indices": [rng.randint(0, count - 1) for _ in range(count)],
        "influencesPerVertex": 4,
        "morphTargets": {},
        "normals": [float("%.12g" % rng.uniform(-1, 1)) for _ in range(count)],
        "positions": [float("%.12g" % rng.uniform(-3, 3)) for _ in range(count)],
        "tex0": [float("%.12g" % rng.uniform(0, 1)) for _ in range(count // 2)],
    }
    out.write(json.dumps(doc, indent=4, separators=(", ", ": "), sort_keys=True))


# Numerals at the edges of what a double holds, and forms JSON allows.
EDGE_NUMERALS = [
    "0", "-0", "0.0", "-0.0", "0e0", "0E+0", "-0e-0", "1", "-1", "1E2", "1e+2", "1e-2", "1.5E-10",
    "0.1", "0.2", "0.30000000000000004", "123456789012345678901234567890", "9007199254740993",
    "-9223372036854775808", "18446744073709551616", "4.9406564584124654e-324", "5e-324", "2.4703282292062328e-324",
    "2.2250738585072011e-308", "2.2250738585072014e-308", "1.7976931348623157e308", "1.7976931348623158e+308",
    "3.141592653589793238462643383279502884197169399375105820974944592307816406286",
    "0.000000000000000000000000000000000000000000000000000000000000000000000000000001",
    "1e-400", "-1e-400", "100000000000000000000000000000000000000000000000000e-50",
    "7.2057594037927933e16", "0.675004050538", "2.98023223876953125e-8", "1.00000000000000011102230246251565404236316680908203125",
]


def write_numerals(out, target, rng):
    """An array of random doubles with 12 significant digits (numbers.json),
    with the edge numerals spread through it."""
    written = out.write("[\n")
    index = 0
    while written < target:
        if index % 200 == 0:
            numeral = EDGE_NUMERALS[(index // 200) % len(EDGE_NUMERALS)]
        else:
            numeral = "%.12g" % rng.uniform(0, 1)
        written += out.write(("," if index else "") + numeral)
        index += 1
    out.write("\n]\n")


# The documents kind: each file with its writer and size.
DOCUMENTS = [("records.json", write_records, 300000), ("escaped.json", write_escaped, 150000),
             ("numbers.json", write_numbers, 250000), ("catalog.json", write_catalog, 250000),
             ("mesh.pretty.json", write_mesh, 200000), ("numerals.json", write_numerals, 100000)]


def write_documents(folder, seed):
    os.makedirs(folder)
    for name, write, size in DOCUMENTS:
        rng = random.Random("%s-%d" % (name, seed))
        with open(os.path.join(folder, name), "w", encoding="utf-8", newline="\n") as out:
            write(out, size, rng)


# ---------------------------------------------------------------- small files

PACKAGES = ["react", "lodash", "express", "typescript", "eslint", "jest", "webpack", "axios", "chalk",
            "commander", "debug", "semver", "yargs", "uuid", "moment", "rxjs", "vue", "zod", "prettier",
            "@types/node", "@babel/core", "symfony/console", "monolog/monolog", "guzzlehttp/guzzle"]
LICENSES = ["MIT", "Apache-2.0", "BSD-3-Clause", "ISC", "GPL-3.0-or-later", "MPL-2.0"]


def version(rng):
    return "%d.%d.%d" % (rng.randint(0, 12), rng.randint(0, 30), rng.randint(0, 40))


def word(rng):
    return rng.choice(WORDS)


def config_file(rng):
    """Settings as an editor, a linter or a service keeps them: (document, adder)."""
    doc = {"$schema": "https://json.schemastore.org/%s" % rng.choice(["tsconfig", "eslintrc", "settings"]),
           "version": rng.randint(1, 4), "enabled": rng.random() < 0.8}

    def add(doc):
        section = "%s.%s" % (word(rng), word(rng))
        r = rng.random()
        if r < 0.3:
            doc[section] = rng.choice([True, False, None, rng.randint(0, 10000), round(rng.uniform(0, 10), 2)])
        elif r < 0.55:
            doc[section] = rng.choice(["off", "warn", "error", "./src/%s" % word(rng), text(rng, 3, 0.1)])
        elif r < 0.75:
            doc[section] = ["**/%s/*.%s" % (word(rng), rng.choice(["ts", "js", "json", "md"]))
                            for _ in range(rng.randint(1, 5))]
        else:
            doc[section] = {word(rng): rng.choice([True, False, rng.randint(0, 99), word(rng)])
                            for _ in range(rng.randint(1, 6))}
    return doc, add


def manifest(rng):
    """A package.json or composer.json: (document, adder)."""
    doc = {"name": "%s-%s" % (word(rng), word(rng)), "version": version(rng),
           "description": text(rng, rng.randint(3, 12), 0.05), "license": rng.choice(LICENSES),
           "author": "%s <%s@example.org>" % (text(rng, 2, 0.3), word(rng)),
           "scripts": {"build": "tsc -p .", "test": "jest --coverage"}, "dependencies": {}}

    def add(doc):
        r = rng.random()
        if r < 0.6:
            key = rng.choice(["dependencies", "devDependencies", "peerDependencies"])
            doc.setdefault(key, {})["%s-%s" % (rng.choice(PACKAGES), word(rng))] = (
                rng.choice(["^", "~", ">=", ""]) + version(rng))
        elif r < 0.8:
            doc["scripts"][word(rng)] = "%s %s --%s" % (word(rng), word(rng), word(rng))
        else:
            doc.setdefault("keywords", []).append(word(rng))
    return doc, add


def api_response(rng):
    """A page of an API's answer: items with ids, links, dates, a user and labels."""
    doc = {"total_count": rng.randint(0, 100000), "incomplete_results": False, "items": []}

    def add(doc):
        iid = rng.randint(1, 2 * 10**9)
        doc["items"].append({
            "id": iid, "node_id": "MDU6SXNzdWU%d" % iid,
            "url": "https://api.example.com/repos/%s/%s/issues/%d" % (word(rng), word(rng), rng.randint(1, 9999)),
            "title": text(rng, rng.randint(2, 10), 0.1), "state": rng.choice(["open", "closed"]),
            "user": {"login": "user%d" % rng.randint(0, 10**6), "id": rng.randint(1, 10**8),
                     "site_admin": False},
            "labels": [{"name": word(rng), "color": "%06x" % rng.randint(0, 0xFFFFFF)}
                       for _ in range(rng.randint(0, 3))],
            "comments": rng.randint(0, 200), "created_at": "20%02d-%02d-%02dT%02d:%02d:%02dZ" % (
                rng.randint(10, 25), rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23),
                rng.randint(0, 59), rng.randint(0, 59)),
            "score": round(rng.uniform(0, 100), 6),
        })
    return doc, add


def write_small(folder, count, rng):
    """`count` files; each grows item by item until it reaches a size drawn
    from a log-normal law (median 1.2 KB) clipped to 200 B - 20 KB."""
    os.makedirs(folder)
    kinds = [("config", config_file), ("manifest", manifest), ("response", api_response)]
    for number in range(count):
        label, make = kinds[number % len(kinds)]
        target = min(20000, max(200, int(rng.lognormvariate(7.09, 0.9))))
        indent = rng.choice([2, 4, None] if label == "response" else [2, 4])
        ascii_only = rng.random() < 0.3
        doc, add = make(rng)

        def dump(value):
            return json.dumps(value, indent=indent, ensure_ascii=ascii_only) + "\n"

        body = dump(doc)
        while len(body.encode("utf-8")) < target:
            add(doc)
            grown = dump(doc)
            if len(grown.encode("utf-8")) > 20000:
                break
            body = grown
        with open(os.path.join(folder, "%04d-%s.json" % (number, label)), "w", encoding="utf-8",
                  newline="\n") as out:
            out.write(body)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=["records", "numbers", "small", "documents"])
    parser.add_argument("out")
    parser.add_argument("--mb", type=float, default=100.0, help="approximate size in MB (10^6 bytes)")
    parser.add_argument("--count", type=int, default=2000, help="small: the number of files")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random("%s-%d" % (args.kind, args.seed))
    target = int(args.mb * 1e6)
    temporary = args.out + ".tmp"
    if args.kind in ("small", "documents"):
        shutil.rmtree(temporary, ignore_errors=True)
        if args.kind == "small":
            write_small(temporary, args.count, rng)
        else:
            write_documents(temporary, args.seed)
        shutil.rmtree(args.out, ignore_errors=True)
        os.replace(temporary, args.out)
        return 0
    with open(temporary, "w", encoding="utf-8", newline="\n") as out:
        (write_records if args.kind == "records" else write_numbers)(out, target, rng)
    os.replace(temporary, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())

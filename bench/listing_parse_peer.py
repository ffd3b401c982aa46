#!/usr/bin/python3
"""The Python yardstick of build/bench/listing_parse: html.parser collecting every href value of
a page, the median of N runs; prints one JSON line {"peer_ms": median}.
  listing_parse_peer.py FILE N"""
import html.parser
import json
import statistics
import sys
import time


class Hrefs(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.hrefs = []

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if name == "href" and value:
                self.hrefs.append(value)


def main(argv):
    text = open(argv[0], "rb").read().decode("utf-8", "replace")
    times = []
    for _ in range(int(argv[1])):
        start = time.perf_counter()
        p = Hrefs()
        p.feed(text)
        p.close()
        times.append((time.perf_counter() - start) * 1000.0)
    print(json.dumps({"peer_ms": statistics.median(times), "hrefs": len(p.hrefs)}))


if __name__ == "__main__":
    main(sys.argv[1:])

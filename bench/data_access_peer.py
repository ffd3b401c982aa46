#!/usr/bin/python3
"""The Python yardsticks of build/bench/data_access; prints one JSON line {"peer_ms": median}.
  data_access_peer.py parse FILE N         botocore's ListObjectsV2 parser over a recorded page
  data_access_peer.py walk ENDPOINT BUCKET PREFIX N   botocore's paginator, unsigned, path style
  data_access_peer.py body URL N           requests.get(URL).content
Run with an interpreter that has botocore and requests, e.g. build/pypi-venv/bin/python."""
import json
import statistics
import sys
import time


def timed(rounds, f):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        f()
        times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times)


def main(argv):
    mode = argv[0]
    if mode == "parse":
        import botocore.parsers
        import botocore.session
        body = open(argv[1], "rb").read()
        shape = botocore.session.get_session().get_service_model("s3").operation_model("ListObjectsV2").output_shape
        parser = botocore.parsers.RestXMLParser()

        def parse():
            out = parser.parse({"body": body, "headers": {}, "status_code": 200}, shape)
            assert len(out["Contents"]) == 1000
        ms = timed(int(argv[2]), parse)
    elif mode == "walk":
        import botocore.session
        from botocore import UNSIGNED
        from botocore.config import Config
        client = botocore.session.get_session().create_client(
            "s3", endpoint_url=argv[1], region_name="us-east-1",
            config=Config(signature_version=UNSIGNED, s3={"addressing_style": "path"}))
        paginator = client.get_paginator("list_objects_v2")

        def walk():
            n = sum(len(p.get("Contents", [])) for p in paginator.paginate(
                Bucket=argv[2], Prefix=argv[3], PaginationConfig={"PageSize": 1000, "MaxItems": 80000}))
            assert n == 80000, n
        ms = timed(int(argv[4]), walk)
    elif mode == "body":
        import requests
        session = requests.Session()

        def body():
            assert len(session.get(argv[1]).content) == 256 * 1024 * 1024
        ms = timed(int(argv[2]), body)
    print(json.dumps({"peer_ms": ms}), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])

"""Listings against moto in server mode on 127.0.0.1, seeded with boto3 from ../shared/data and
reached virtual-hosted (http://{bucket}.localhost:PORT): our Level II, Level III and real-time
results equal boto3's list_objects_v2 after the drop rules and order, and the joined chunks
equal the files."""
import datetime
import json
import os
import pathlib
import socket
import subprocess

import pytest

from conftest import SHARED_DATA

boto3 = pytest.importorskip("boto3")
moto_server = pytest.importorskip("moto.server")

BUILD = pathlib.Path(os.environ.get("MIRVOK_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
TOOL = BUILD / "bench" / "data_fetch"
TODAY = datetime.datetime.now(datetime.timezone.utc).date()

pytestmark = pytest.mark.skipif(not TOOL.exists() or not SHARED_DATA.is_dir(), reason="no data_fetch or shared data")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def moto():
    port = free_port()
    server = moto_server.ThreadedMotoServer(ip_address="127.0.0.1", port=port)
    server.start()
    s3 = boto3.client("s3", endpoint_url=f"http://127.0.0.1:{port}", region_name="us-east-1",
                      aws_access_key_id="test", aws_secret_access_key="test")
    for bucket in ("nexrad-l2", "nexrad-l3", "nexrad-chunks"):
        s3.create_bucket(Bucket=bucket)
    day = f"{TODAY:%Y/%m/%d}"
    for p in sorted((SHARED_DATA / "nexrad_l2").iterdir()):
        s3.put_object(Bucket="nexrad-l2", Key=f"{day}/KLBB/KLBB{TODAY:%Y%m%d}_{p.stat().st_size % 240000:06d}_{p.name}",
                      Body=p.read_bytes())
    s3.put_object(Bucket="nexrad-l2", Key=f"{day}/KLBB/KLBB{TODAY:%Y%m%d}_000000_MDM", Body=b"m")
    s3.put_object(Bucket="nexrad-l2", Key=f"{day}/KLBB/KLBB{TODAY:%Y%m%d}_010000_V06", Body=b"")
    for i, p in enumerate(sorted((SHARED_DATA / "nexrad_l3").iterdir())):
        s3.put_object(Bucket="nexrad-l3", Key=f"TLX_N0Q_{TODAY:%Y_%m_%d}_{i:02d}_00_00", Body=p.read_bytes())
    s3.put_object(Bucket="nexrad-l3", Key=f"TLX_N0Q_{TODAY:%Y_%m_%d}_23_00_00.gz", Body=b"x")
    for p in sorted((SHARED_DATA / "nexrad_l2_chunks" / "185").iterdir()):
        s3.put_object(Bucket="nexrad-chunks", Key=f"TORD/185/{p.name}", Body=p.read_bytes(), ACL="public-read")
    yield port, s3
    server.stop()


def tool(*args):
    out = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return [json.loads(line) for line in out.stdout.splitlines()]


def boto_objects(s3, bucket, prefix):
    got = s3.list_objects_v2(Bucket=bucket, Prefix=prefix).get("Contents", [])
    return [{"key": o["Key"], "size": o["Size"], "last_modified": int(o["LastModified"].timestamp())} for o in got]


def test_level2_date_listing_equals_boto3(moto):
    port, s3 = moto
    ours = tool("level2", f"http://{{bucket}}.localhost:{port}", "nexrad-l2", "klbb", f"{TODAY:%Y-%m-%d}")
    expected = sorted((o for o in boto_objects(s3, "nexrad-l2", f"{TODAY:%Y/%m/%d}/KLBB/")
                       if o["size"] and not o["key"].endswith("_MDM")), key=lambda o: o["key"].encode())
    assert ours == expected and len(ours) == 4


def test_level3_date_listing_equals_boto3(moto):
    port, s3 = moto
    ours = tool("level3", f"http://{{bucket}}.localhost:{port}", "nexrad-l3", "ktlx", "n0q", f"{TODAY:%Y-%m-%d}")
    expected = sorted((o for o in boto_objects(s3, "nexrad-l3", f"TLX_N0Q_{TODAY:%Y_%m_%d}_")
                       if o["size"] and not o["key"].endswith(".gz")), key=lambda o: o["key"].encode())
    assert ours == expected and len(ours) == len(list((SHARED_DATA / "nexrad_l3").iterdir()))


def test_realtime_volume_from_moto(moto, tmp_path):
    port, s3 = moto
    folders = s3.list_objects_v2(Bucket="nexrad-chunks", Prefix="TORD/", Delimiter="/")["CommonPrefixes"]
    assert [f["Prefix"] for f in folders] == ["TORD/185/"]
    out = tmp_path / "joined"
    [info] = tool("realtime", f"http://{{bucket}}.localhost:{port}", "nexrad-chunks", "TORD", out)
    files = sorted((SHARED_DATA / "nexrad_l2_chunks" / "185").iterdir())
    assert info == {"volume_id": 185, "complete": True, "chunks": 49,
                    "total_size": sum(p.stat().st_size for p in files)}
    assert out.read_bytes() == b"".join(p.read_bytes() for p in files)

"""Seeds an S3 store (moto in server mode in the tests) for the fetch command: a Level II
archive day of KLBB (the real volumes of ../shared/data/nexrad_l2 under archive names, an
"_MDM" key, a key without a time, a zero-size key, and one day holding only a key ending in
"/.."), a Level III day of TLX N0Q spread over more keys than one listing page holds (the real
products first, then one-byte fillers), and the real-time chunks of volume 185 (the 49 chunks of
../shared/data/nexrad_l2_chunks/185 as TORD, and the same without its E chunk as KOKC).

    seed(s3, day, data_dir) -> dict of what was put
s3 is a boto3 client; day a datetime.date; data_dir the shared data folder.
Run alone: python3 seed_store.py ENDPOINT [DATA_DIR] (buckets as the tests name them).
"""
import datetime
import pathlib
import sys

LEVEL2, LEVEL3, CHUNKS = "nexrad-l2", "nexrad-l3", "nexrad-chunks"
LEVEL3_KEYS = 1010  # over one listing page of 1000


def seed(s3, day, data_dir):
    data_dir = pathlib.Path(data_dir)
    for bucket in (LEVEL2, LEVEL3, CHUNKS):
        s3.create_bucket(Bucket=bucket)
    put = {"level2": [], "level3": [], "chunks": []}

    prefix = f"{day:%Y/%m/%d}/KLBB/"
    volumes = sorted((data_dir / "nexrad_l2").iterdir())
    for i, p in enumerate(volumes):
        key = f"{prefix}KLBB{day:%Y%m%d}_{i * 2:02d}{i * 7 % 60:02d}00_V06"
        s3.put_object(Bucket=LEVEL2, Key=key, Body=p.read_bytes(), ACL="public-read")
        put["level2"].append((key, p))
    for key, body in ((f"{prefix}KLBB{day:%Y%m%d}_000000_MDM", b"mdm"), (f"{prefix}KLBB_notime_V06", b"notime"),
                      (f"{prefix}KLBB{day:%Y%m%d}_235959_V06", b"")):
        s3.put_object(Bucket=LEVEL2, Key=key, Body=body, ACL="public-read")
    before = day - datetime.timedelta(days=30)
    s3.put_object(Bucket=LEVEL2, Key=f"{before:%Y/%m/%d}/KLBB/..", Body=b"evil", ACL="public-read")

    products = sorted((data_dir / "nexrad_l3").iterdir())
    for i in range(LEVEL3_KEYS):
        t = datetime.datetime.combine(day, datetime.time()) + datetime.timedelta(seconds=i * 78)
        body = products[i].read_bytes() if i < len(products) else b"x"
        s3.put_object(Bucket=LEVEL3, Key=f"TLX_N0Q_{t:%Y_%m_%d_%H_%M_%S}", Body=body, ACL="public-read")
        put["level3"].append(f"TLX_N0Q_{t:%Y_%m_%d_%H_%M_%S}")

    chunks = sorted((data_dir / "nexrad_l2_chunks" / "185").iterdir())
    for p in chunks:
        s3.put_object(Bucket=CHUNKS, Key=f"TORD/185/{p.name}", Body=p.read_bytes(), ACL="public-read")
        if not p.name.endswith("-E"):
            s3.put_object(Bucket=CHUNKS, Key=f"KOKC/185/{p.name}", Body=p.read_bytes(), ACL="public-read")
        put["chunks"].append(p)
    return put


if __name__ == "__main__":
    import boto3

    client = boto3.client("s3", endpoint_url=sys.argv[1], region_name="us-east-1", aws_access_key_id="test",
                          aws_secret_access_key="test")
    data = sys.argv[2] if len(sys.argv) > 2 else pathlib.Path(__file__).resolve().parents[3] / "shared" / "data"
    seed(client, datetime.datetime.now(datetime.timezone.utc).date(), data)

"""Decodes Avro binary data with the python avro library, an independent reader for the tests.

Reads a JSON list of {"schema": <schema JSON>, "hex": <encoded bytes>} from the file named on the
command line and prints a JSON list with, for each, {"datum": <decoded value>, "left": <bytes not
consumed>} or {"error": <text>}. Bytes and fixed values print as {"bytes": <hex>}.
"""
import io
import json
import sys

import avro.io
import avro.schema


def plain(value):
    if isinstance(value, bytes):
        return {"bytes": value.hex()}
    if isinstance(value, dict):
        return {key: plain(item) for key, item in value.items()}
    if isinstance(value, list):
        return [plain(item) for item in value]
    return value


def decode(case):
    try:
        schema = avro.schema.parse(json.dumps(case["schema"]))
        data = bytes.fromhex(case["hex"])
        stream = io.BytesIO(data)
        datum = avro.io.DatumReader(schema).read(avro.io.BinaryDecoder(stream))
        return {"datum": plain(datum), "left": len(data) - stream.tell()}
    except Exception as error:  # any failure is the test's finding, reported as text
        return {"error": "%s: %s" % (type(error).__name__, error)}


def main():
    with open(sys.argv[1], encoding="utf-8") as cases:
        print(json.dumps([decode(case) for case in json.load(cases)]))


if __name__ == "__main__":
    main()

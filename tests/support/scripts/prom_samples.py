#!/usr/bin/python3
"""Reads the Prometheus text exposition format on standard input with the
Prometheus client's own parser and prints one sample per line:
NAME{label="value",...} VALUE, labels sorted by name.  Exit status 1 when
the text does not parse."""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    text = sys.stdin.read()
    try:
        for family in text_string_to_metric_families(text):
            for s in family.samples:
                labels = ",".join('%s="%s"' % (k, s.labels[k]) for k in sorted(s.labels))
                print("%s{%s} %r" % (s.name, labels, float(s.value)))
    except Exception as e:  # the parser's own errors
        print("parse error: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

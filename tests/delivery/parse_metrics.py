"""Parses a metrics file with the Prometheus client's own text parser and
prints one line per sample: NAME{label=value,...} VALUE, labels sorted.
Exits 1 when the file does not parse."""
import sys

from prometheus_client.parser import text_string_to_metric_families

try:
    text = open(sys.argv[1]).read()
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            labels = ",".join("%s=%s" % kv for kv in sorted(s.labels.items()))
            print("%s{%s} %g" % (s.name, labels, s.value))
except Exception as e:  # the parser's own errors
    print("does not parse: %s" % e)
    sys.exit(1)

#!/usr/bin/python3
"""An agent that asks the frame route for each live phone in turn, as fast
as answers come, and times each picture from its sending to its first answer.

Usage: poll.py PORT SECONDS NAME...
Prints: answers, pictures seen, and the median, p90 and p99 in milliseconds
of (first answer of a picture) - (its sending time written in it).
"""
import http.client
import re
import sys
import time

port, seconds, names = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3:]
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
seen = {}
delays = []
answers = 0
failures = 0
note = re.compile(rb"seq (\d+) sent ([0-9.]+)")
end = time.monotonic() + seconds
while time.monotonic() < end:
    for name in names:
        connection.request("GET", f"/api/frame.jpg?device=live%3A{name}")
        reply = connection.getresponse()
        body = reply.read()
        answered = time.time()
        answers += 1
        if reply.status != 200:
            failures += 1
            continue
        found = note.search(body, 0, 64)
        if not found:
            continue
        seq = int(found.group(1))
        if seen.get(name, -1) < seq:
            seen[name] = seq
            delays.append((answered - float(found.group(2))) * 1000)
delays.sort()
pick = lambda q: delays[min(len(delays) - 1, int(len(delays) * q))] if delays else float("nan")
print(f"answers {answers} failures {failures} pictures {len(delays)} "
      f"median {pick(0.5):.2f} p90 {pick(0.9):.2f} p99 {pick(0.99):.2f}")

"""Writes alerts.json: background alerts of three data centres every few minutes, and one incident
pattern (six database alerts two minutes apart) that happens twice, at PLANTED_EARLY and PLANTED_LATE.

Run from this folder: python make_alerts.py
"""
import json
import random

START = 1_700_000_000
PLANTED_EARLY = START + 6 * 3600
PLANTED_LATE = START + 14 * 3600
PATTERN = [
    "disk latency high on primary",
    "replication lag growing",
    "connection pool exhausted",
    "query timeout spike",
    "failover initiated",
    "failover completed",
]
SERVICES = ["dns", "storage", "network", "auth", "web"]
WORDS = ["cpu", "usage", "threshold", "packet", "loss", "certificate", "expiry", "cache", "miss", "rate",
         "login", "failures", "memory", "pressure", "restart", "pod", "probe", "unhealthy"]
DATACENTERS = ["vtm05", "vtm12", "qrx01"]


def main():
    rng = random.Random(7)
    alerts = []
    t = START
    while t < START + 20 * 3600:
        busy = any(start - 300 <= t <= start + 5 * 120 + 300 for start in (PLANTED_EARLY, PLANTED_LATE))
        if not busy:
            alerts.append({"updateTime": {"epoch_time": t}, "datacenter": rng.choice(DATACENTERS),
                           "severity": str(rng.randint(2, 4)), "service": rng.choice(SERVICES),
                           "summary": " ".join(rng.sample(WORDS, 3))})
        t += rng.randint(240, 420)
    for start in (PLANTED_EARLY, PLANTED_LATE):
        for i, text in enumerate(PATTERN):
            alerts.append({"updateTime": {"epoch_time": start + 120 * i}, "datacenter": "vtm05", "severity": "1",
                           "service": "database", "summary": text})
    alerts.sort(key=lambda a: a["updateTime"]["epoch_time"])
    for i, alert in enumerate(alerts):
        alert["id"] = "A%04d" % i
    with open("alerts.json", "w") as fh:
        json.dump([dict(sorted(a.items())) for a in alerts], fh, indent=0)
    print(len(alerts), "alerts")


if __name__ == "__main__":
    main()

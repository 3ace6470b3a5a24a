"""Alert filter of the incident-analysis example (stand-in for the example folder's sibling module)."""


def filter_alerts(alerts, constraints, verbose=False):
    """Return the alerts whose fields hold every constraint value as a substring.

    `constraints` maps field names to value strings; the pairs are joined by logical AND. The
    comparison is case-sensitive and made on the text of the field value (str() for numbers);
    an alert without one of the fields does not match. The records come back unchanged, in order.
    """
    kept = [alert for alert in alerts
            if all(field in alert and str(value) in str(alert[field]) for field, value in constraints.items())]
    if verbose:
        print("INFO: filter %s kept %d of %d alerts" % (constraints, len(kept), len(alerts)))
    return kept

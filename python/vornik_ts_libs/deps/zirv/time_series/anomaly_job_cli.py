"""Console entry of the anomaly job: the module's command line, timed.

An extension module cannot be started with ``python -m``; this launcher does what starting the
module as the main program does: note the start time, run ``main()`` and print the total time.
"""
import time

from vornik_ts_libs.deps.zirv.time_series import anomaly_job_runner


def run():
    anomaly_job_runner.start_time = time.time()
    anomaly_job_runner.main()
    print("\n\n== DONE with TOTAL TIME: %d seconds" % (time.time() - anomaly_job_runner.start_time))


if __name__ == "__main__":
    run()

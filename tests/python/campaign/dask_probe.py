"""A Dask client that tries a scheduler and says how it went, in one line:
"connected N" (N workers within the limit) or "refused: WHY". Started by
the tests in a process of its own, where they choose the user and the
network namespace.

    dask_probe.py ADDRESS [--tls CA CERT KEY] [--workers N] [--seconds S]
"""
import argparse
import logging


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("address")
    parser.add_argument("--tls", nargs=3, metavar=("CA", "CERT", "KEY"))
    parser.add_argument("--workers", type=int, default=0)
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()
    logging.disable(logging.CRITICAL)
    from distributed import Client
    from distributed.security import Security
    security = Security(tls_ca_file=args.tls[0], tls_client_cert=args.tls[1],
                        tls_client_key=args.tls[2], require_encryption=True) if args.tls else None
    try:
        client = Client(args.address, timeout=args.seconds, set_as_default=False,
                        security=security)
    except Exception as e:
        text = str(e).strip().splitlines()
        print("refused: %s: %s" % (type(e).__name__, text[0] if text else ""), flush=True)
        return
    try:
        if args.workers:
            client.wait_for_workers(args.workers, timeout=args.seconds)
        print("connected %d" % len(client.scheduler_info()["workers"]), flush=True)
    finally:
        client.close(timeout=args.seconds)


if __name__ == "__main__":
    main()

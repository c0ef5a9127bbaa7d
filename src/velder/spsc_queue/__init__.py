"""The lock-free single-producer single-consumer ring queue (``velder.spsc_queue.spsc_queue``)."""

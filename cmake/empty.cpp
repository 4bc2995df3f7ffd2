// The shared library is assembled from the subsystem libraries; it needs one source.

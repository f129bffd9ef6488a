// quorlix/worker is the script a QuorlixWorkers pool runs in each worker; it exports nothing.
export {};

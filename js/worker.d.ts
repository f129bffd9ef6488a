// quorlix/worker is the script a browser's QuorlixWorkers pool runs in each Web Worker (the Node
// entry's pool runs src/node-worker.js on worker threads); it exports nothing.
export {};

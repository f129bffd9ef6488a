// The script a QuorlixWorkers pool runs in each Web Worker (see jobs.js).
import * as api from './browser.js';
import { runJob } from './jobs.js';

self.onmessage = ({ data }) => runJob(api, data, (message, transfer) => self.postMessage(message, transfer ?? []));

// Evaluated in the demo page by the tests, in the browser and in the window
// alike: records every change of the clock, the percentage and the job's
// status in the order the page saw them. jobProblems(ending) lists what is
// wrong with the job seen so far, once it ended "done" or "cancelled".
(() => {
  const seen = [];
  for (const id of ['push', 'job-percent', 'job-status']) {
    const node = document.getElementById(id);
    new MutationObserver(() => seen.push({ id, text: node.textContent })).observe(node, {
      childList: true,
      characterData: true,
      subtree: true,
    });
  }
  const percentsIn = (changes) => changes.filter((c) => c.id === 'job-percent').map((c) => parseInt(c.text, 10));
  const $ = (id) => document.getElementById(id);

  window.jobPushes = () => seen.filter((c) => c.id === 'push').length;

  window.jobProblems = (ending) => {
    const problems = [];
    const expect = (ok, what) => ok || problems.push(`${what}: ${JSON.stringify(seen)}`);
    expect($('job-start').disabled === false && $('job-cancel').disabled === true, 'Start enabled, Cancel not');
    const percents = percentsIn(seen);
    expect(percents[0] === 0, 'Start resets the bar');
    if (ending === 'done') {
      expect($('job-status').textContent === 'done in 30 steps', 'the reply shown');
      const reports = percents.slice(1);
      expect(reports.length >= 10, 'many progress reports, not one jump');
      expect(reports.every((p, i) => p > 0 && (i === 0 || p > reports[i - 1])), 'reports rise');
      expect(reports.at(-1) === 100 && $('job-progress').value === 100, 'the bar ends full');
      // The clock texts shown between the first and the last report.
      const first = seen.findIndex((c) => c.id === 'job-percent' && parseInt(c.text, 10) > 0);
      const last = seen.findLastIndex((c) => c.id === 'job-percent');
      const ticks = new Set(seen.slice(first, last).filter((c) => c.id === 'push').map((c) => c.text));
      expect(first > 0 && ticks.size >= 2, 'the clock kept ticking during the job');
    } else {
      expect($('job-status').textContent === 'cancelled', 'cancelled shown');
      expect(percents.length >= 2, 'the job had reported progress before Cancel');
      const cancelledAt = seen.findIndex((c) => c.id === 'job-status' && c.text === 'cancelled');
      expect(percentsIn(seen.slice(cancelledAt)).length === 0, 'no progress shown after Cancel');
    }
    return problems;
  };
})();

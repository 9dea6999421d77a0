import { describe, expect, it } from "vitest";
import type { EduQuizData, EduQuizQuestion } from "../../generated/protocol";
import {
  advance,
  answered,
  finished,
  optionsOf,
  rightIndex,
  score,
  scoredByDaemon,
  startQuiz,
  verdictOfDaemon,
  verdictOfQuiz,
} from "./quiz";

const question = (id: string, correct: EduQuizQuestion["correct_answer"], options?: string[]): EduQuizQuestion => ({
  id,
  type: options ? "multiple_choice" : "true_false",
  question: `q ${id}`,
  options,
  correct_answer: correct,
  explanation: `because ${id}`,
});
const quiz: EduQuizData = {
  id: "quiz-1",
  topic: "loops",
  difficulty: "beginner",
  generated_from: "seed",
  questions: [question("a", 1, ["for", "while", "if"]), question("b", "If", ["for", "while", "if"]), question("c", false)],
};

describe("a quiz run", () => {
  it.each([
    [question("n", 2, ["x", "y", "z"]), 2],
    [question("s", " Y ", ["x", "y", "z"]), 1],
    [question("t", true), 0],
    [question("f", false), 1],
    [question("out", 3, ["x", "y", "z"]), null],
    [question("frac", 1.5, ["x", "y", "z"]), null],
    [question("none", null, ["x", "y"]), null],
  ])("reads the right option of %#", (q, right) => {
    expect(rightIndex(q)).toBe(right);
  });

  it("scores the first question by the daemon's verdict and the rest by the quiz's own answers", () => {
    let run = startQuiz(quiz);
    expect(scoredByDaemon(run)).toBe(true);
    // the daemon says wrong though the quiz would say right: its verdict stands
    run = answered(
      run,
      0,
      verdictOfDaemon(1, { quiz_id: "quiz-1", correct: false, correct_index: 2, explanation: "Not quite", xp_gained: 5 }),
    );
    expect(run.verdicts[0]).toMatchObject({ correct: false, correctIndex: 2, xp: 5 });
    run = advance(run);
    expect(scoredByDaemon(run)).toBe(false);
    run = answered(run, 1, verdictOfQuiz(quiz.questions[1]!, 2));
    expect(run.verdicts[1]).toMatchObject({ correct: true, explanation: "because b" });
    expect(finished(run)).toBe(false);
    run = answered(advance(run), 2, verdictOfQuiz(quiz.questions[2]!, optionsOf(quiz.questions[2]!).indexOf("true")));
    expect(finished(run)).toBe(true);
    expect(score(run)).toEqual({ right: 1, answered: 3, total: 3, xp: 5 });
  });

  it("keeps the first answer of a question and does not skip an unanswered one", () => {
    let run = startQuiz(quiz);
    expect(advance(run)).toBe(run);
    run = answered(run, 0, verdictOfQuiz(quiz.questions[0]!, 1));
    expect(answered(run, 0, verdictOfQuiz(quiz.questions[0]!, 0))).toBe(run);
    // an answer for a question not shown (a late click) is dropped
    expect(answered(run, 2, verdictOfQuiz(quiz.questions[2]!, 0))).toBe(run);
    const last = advance(advance(answered(advance(run), 1, verdictOfQuiz(quiz.questions[1]!, 0))));
    expect(last.at).toBe(2);
    expect(advance(answered(last, 2, verdictOfQuiz(quiz.questions[2]!, 0))).at).toBe(2);
  });
});

// The seed bank: twelve ready-made quizzes, given when the model road
// fails. Fixed content; every call builds a fresh copy.

#include <algorithm>
#include <array>

#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"
#include "education/quiz.h"

namespace corvanta::daemon::education {

namespace {

// One question as string literals, which live as long as the program, so the raw pointers need no
// owner. The rows below fill the fields by position: id, question, options, answer, explanation.
// Swapping two of the texts would still compile, since they have the same type.
struct SeedQuestion {
  // Each quiz uses its own letters here ("h1", "pl1", "pv1"), so the ids are distinct across the
  // whole table and not just within one quiz.
  const char* id;
  const char* question;
  // A fifth option does not compile, but a missing one does: it is left as a null pointer, and
  // building a std::string from that is undefined behaviour. Each row must therefore spell out all
  // four.
  std::array<const char*, 4> options;
  // Zero-based index into the options, so 0 to 3. For "h2" the value 2 picks "<h1>", the third
  // entry. Reordering the options means changing this number as well; nothing checks that the two
  // agree. If a first question had 4 or more here, record_quiz would record no answer for its
  // quiz.
  std::uint64_t correct;
  // Written for the option that is marked as right, often naming it, so it has to change together
  // with the answer.
  const char* explanation;
};

// One row of the table, again filled by position: id, topic, prefixes, questions.
struct SeedQuiz {
  // Every copy of a quiz carries this same id, so handing it out again renews its recorded answer
  // rather than adding another. Two rows with the same id would overwrite each other's right
  // option in record_quiz.
  const char* id;
  // The title put into the quiz. It plays no part in matching, and it replaces the requested
  // wording: a request for "python" comes back titled "Python Variables".
  const char* topic;
  // Compared with a lower-cased, trimmed topic, so an entry with a capital letter or a leading
  // blank could not match. Hyphens and blanks are distinct characters, which is why "react-state"
  // and "react state" are both listed. An empty entry would match any topic and hide all the rows
  // after it.
  std::vector<std::string_view> prefixes;
  // Three questions, the number the model's prompt also asks for. The first one matters most,
  // since its answer is the one record_quiz keeps. As with the options, a question left out would
  // compile and leave null texts behind.
  std::array<SeedQuestion, 3> questions;
};

// In matching order: "python-loops" must be tried before "python".
const std::vector<SeedQuiz>& seed_quizzes() {
  // Built on the first call and then shared; the language makes that initialisation happen once
  // even if several threads arrive together. Row order decides between rows, but the order of
  // prefixes within a row does not, because any of them selects the same quiz. A new row with a
  // longer form of an existing prefix, say "git-branches", has to stand above the row that lists
  // "git", or it would not be reached.
  static const std::vector<SeedQuiz> quizzes = {
      {"seed-html-basics",
       "HTML Basics",
       {"html-basics", "html"},
       {{{"h1",
          "What does HTML stand for?",
          {"Hyper Text Markup Language", "High Transfer Markup Language", "Hyper Transfer Machine Language",
           "Hyperlink Text Markup Language"},
          0,
          "HTML stands for Hyper Text Markup Language. It describes the structure of web pages."},
         {"h2",
          "Which HTML tag creates a top-level heading?",
          {"<h6>", "<head>", "<h1>", "<title>"},
          2,
          "<h1> is the biggest, most important heading on a page. <h6> is the smallest one."},
         {"h3",
          "What tag is used to create a hyperlink?",
          {"<link>", "<a>", "<href>", "<url>"},
          1,
          "The <a> (anchor) tag makes a link, and its href attribute says where the link goes."}}}},
      {"seed-css-selectors",
       "CSS Selectors",
       {"css-selectors", "css"},
       {{{"c1",
          "In CSS, how do you select an element with the class name 'box'?",
          {".box", "#box", "box", "*box"},
          0,
          "A dot selects a class, so .box matches every element with class=\"box\". A # selects an id instead."},
         {"c2",
          "Which CSS property changes the text colour?",
          {"font-color", "text-color", "color", "foreground"},
          2,
          "The color property sets the colour of the text. The other names look right but CSS does not know them."},
         {"c3",
          "What value of 'display' makes elements sit side-by-side in a row?",
          {"block", "inline-block", "flex", "Both inline-block and flex work"},
          3,
          "Both inline-block and flex can place elements side-by-side. Flex is generally more powerful and "
          "controllable."}}}},
      {"seed-js-variables",
       "JavaScript Variables",
       {"js-variables", "javascript-variables", "javascript"},
       {{{"j1",
          "Which keyword declares a variable that cannot be reassigned?",
          {"var", "let", "const", "def"},
          2,
          "const makes a variable that cannot be given a new value. let and var can be changed later."},
         {"j2",
          "What is the result of: typeof 42?",
          {"'number'", "'integer'", "'string'", "'int'"},
          0,
          "JavaScript has one type for all numbers, so typeof 42 gives 'number'."},
         {"j3",
          "Which symbol is used for string template literals in JavaScript?",
          {"Single quote (')", "Double quote (\")", "Backtick (`)", "Hash (#)"},
          2,
          "Template literals are written between backticks, like `Hello ${name}`, so you can put values inside."}}}},
      {"seed-py-loops",
       "Python Loops",
       {"py-loops", "python-loops"},
       {{{"pl1",
          "What does range(5) produce in a for loop?",
          {"Numbers 1 through 5", "Numbers 0 through 5", "Numbers 0 through 4", "Numbers 1 through 4"},
          2,
          "range(5) produces 0, 1, 2, 3, 4 — five numbers starting from 0. Use range(1, 6) to get 1 through 5."},
         {"pl2",
          "Which keyword skips the rest of a loop iteration and moves to the next?",
          {"skip", "next", "continue", "pass"},
          2,
          "continue jumps straight to the next round of the loop. pass does nothing at all and the loop carries on."},
         {"pl3",
          "What kind of loop runs as long as a condition is True?",
          {"for loop", "while loop", "do loop", "repeat loop"},
          1,
          "A while loop keeps going as long as its condition is True. A for loop walks through a list of items."}}}},
      {"seed-py-variables",
       "Python Variables",
       {"py-variables", "python-variables", "python"},
       {{{"pv1",
          "How do you assign the value 10 to a variable called score in Python?",
          {"int score = 10", "score := 10", "score = 10", "let score = 10"},
          2,
          "In Python you write the name, an equals sign and the value: score = 10. No type or keyword is needed."},
         {"pv2",
          "What function prints text to the screen in Python?",
          {"echo()", "console.log()", "print()", "say()"},
          2,
          "print() shows text on the screen. console.log() does the same job in JavaScript."},
         {"pv3",
          "Which of these is a valid Python variable name?",
          {"2score", "score-two", "score_two", "score two"},
          2,
          "Names may use letters, digits and underscores but cannot start with a digit, so score_two works."}}}},
      {"seed-react-components",
       "React Components",
       {"react-components", "react-component"},
       {{{"rc1",
          "What is a React component?",
          {"A CSS file", "A reusable piece of UI that returns JSX", "A database table", "An HTTP request"},
          1,
          "A component is a reusable piece of the user interface: a function that returns JSX describing what to "
          "show."},
         {"rc2",
          "How do you pass data into a React component?",
          {"Using global variables", "Using props", "Using SQL queries", "Using cookies"},
          1,
          "Props are like the arguments of a function: the parent passes them in and the component reads them."},
         {"rc3",
          "What must a React function component return?",
          {"A JavaScript object", "JSX (or null)", "A string", "An array of numbers"},
          1,
          "A function component returns JSX describing its UI, or null when it should show nothing."}}}},
      {"seed-react-state",
       "React State",
       {"react-state", "react state"},
       {{{"rs1",
          "Which React hook manages local state in a function component?",
          {"useEffect", "useContext", "useState", "useRef"},
          2,
          "useState gives a component a value to remember and a function to change it. useEffect runs side effects."},
         {"rs2",
          "When you call setState (or a useState setter), what happens?",
          {"The page reloads", "Only that variable changes — no re-render",
           "React schedules a re-render of the component", "The server is notified"},
          2,
          "Setting state tells React that something changed, so it draws the component again with the new value."},
         {"rs3",
          "What is the correct way to update an array stored in useState?",
          {"Push directly onto the array", "Create a new array with the change", "Use a for loop to mutate it",
           "Call array.update()"},
          1,
          "React notices a change when it gets a new array, so make a copy with the change instead of editing the "
          "old one."}}}},
      {"seed-ai-prompting",
       "AI Prompting",
       {"ai-prompting", "ai prompting", "prompting"},
       {{{"ai1",
          "What is a 'prompt' when talking to an AI?",
          {"A type of computer virus", "The instruction or question you give to the AI", "The AI's memory storage",
           "A programming language"},
          1,
          "A prompt is what you ask or tell the AI. A clear prompt helps it understand what you want."},
         {"ai2",
          "Which prompt is likely to get a more helpful answer?",
          {"Tell me about dogs", "Write 3 fun facts about golden retrievers suitable for a 10-year-old", "dogs info",
           "??dogs??"},
          1,
          "The second prompt says exactly what you want, how much of it and for whom, so the AI can aim its answer."},
         {"ai3",
          "Why should you fact-check important information from an AI?",
          {"AIs are always wrong", "AIs can sometimes make mistakes or produce outdated information",
           "AIs only speak in riddles", "Fact-checking is not necessary"},
          1,
          "AIs are very helpful but can sound sure and still be wrong or out of date, so check what really "
          "matters."}}}},
      {"seed-debugging-basics",
       "Debugging Basics",
       {"debugging-basics", "debugging"},
       {{{"db1",
          "What is a 'bug' in programming?",
          {"A physical insect in the computer", "An error or unexpected behaviour in code", "A feature request",
           "A fast algorithm"},
          1,
          "A bug is a mistake in code that makes a program do something you did not expect."},
         {"db2",
          "Which technique helps you understand what a program is doing step by step?",
          {"Deleting the code", "Adding print/console.log statements", "Rewriting everything from scratch",
           "Closing the editor"},
          1,
          "Printing values as the program runs shows you what it is really doing at each step."},
         {"db3",
          "When you get an error message, what should you do first?",
          {"Ignore it", "Randomly change code until it works",
           "Read the error message carefully to understand what went wrong", "Restart your computer"},
          2,
          "Error messages are clues! Read them carefully — they often tell you what went wrong and which line of "
          "code caused it."}}}},
      {"seed-general-coding",
       "General Coding",
       {"general-coding", "coding", "programming"},
       {{{"gc1",
          "What is an algorithm?",
          {"A type of computer", "A step-by-step set of instructions to solve a problem", "A programming language",
           "A kind of database"},
          1,
          "An algorithm is a list of steps that solves a problem, like a recipe for the computer to follow."},
         {"gc2",
          "What does it mean when we say code is 'readable'?",
          {"The code runs very fast", "Other people (and your future self) can easily understand what the code does",
           "The code has no comments", "The code uses short variable names"},
          1,
          "Readable code is easy for people to understand, which makes it easier to fix and to grow later."},
         {"gc3",
          "What is a function in programming?",
          {"A type of loop", "A named block of code that performs a specific task and can be reused", "A variable",
           "A file format"},
          1,
          "A function gives a name to a piece of code that does one job, so you can use it again and again."}}}},
      {"seed-git-basics",
       "Git Basics",
       {"git-basics", "git"},
       {{{"gb1",
          "What is Git used for?",
          {"Running websites", "Tracking changes to code over time", "Designing graphics", "Sending emails"},
          1,
          "Git records every change to your code, so you can see its history and go back when something breaks."},
         {"gb2",
          "What is a 'commit' in Git?",
          {"Deleting a file", "A saved snapshot of your code changes", "A type of loop", "An internet connection"},
          1,
          "A commit saves a snapshot of your changes with a message that says what you did."},
         {"gb3",
          "What does 'git clone' do?",
          {"Deletes a repository", "Copies a remote repository to your computer", "Creates a new branch",
           "Pushes your changes online"},
          1,
          "git clone downloads a whole repository, with its history, so you can work on it on your own computer."}}}},
      {"seed-functions",
       "Functions",
       {"functions-basics", "functions"},
       {{{"fn1",
          "What are the values you pass into a function called?",
          {"Returns", "Arguments (or parameters)", "Loops", "Operators"},
          1,
          "The values you pass in are arguments; the names that receive them inside the function are parameters."},
         {"fn2",
          "What keyword sends a value back from a function in most languages?",
          {"send", "output", "return", "give"},
          2,
          "return ends the function and hands its value back to the code that called it."},
         {"fn3",
          "Why is it good practice to keep functions short and focused on one task?",
          {"Short functions run faster", "They are easier to understand, test, and reuse", "They use less memory",
           "The compiler requires it"},
          1,
          "A function that does one thing is easy to read, easy to test and easy to use again somewhere else."}}}},
  };
  return quizzes;
}

}  // namespace

// Builds one multiple-choice question in the same record the model's questions are parsed into, so
// that recording and scoring need not tell the two apart. The arguments are taken by value and
// moved on. No check is made that the answer lies within the options.
protocol::EduQuizQuestion seed_question(std::string id, std::string question, std::vector<std::string> options,
                                        std::uint64_t correct, std::string explanation) {
  protocol::EduQuizQuestion q;
  q.id = std::move(id);
  q.type_ = "multiple_choice";
  q.question = std::move(question);
  q.options = std::move(options);
  // The argument is unsigned, matching the is_u64 test with which record_quiz decides whether an
  // answer can be recorded.
  q.correct_answer = json::Value(correct);
  q.explanation = std::move(explanation);
  return q;
}

// Tries the rows from the top and turns the first match into a quiz. "  Python-Loops for kids" is
// lowered and trimmed to "python-loops for kids"; the HTML, CSS and JavaScript rows fail, and the
// fourth row matches by its second prefix. An empty or blank topic starts with none of the
// prefixes and gives no quiz.
std::optional<protocol::EduQuizData> seed_quiz_for_topic(std::string_view topic, int level) {
  const std::string lowered = text::to_lower(topic);
  // A view into `lowered`, which therefore has to stay a named local for as long as the loop runs.
  const std::string_view wanted = text::trim_unicode_whitespace(lowered);
  for (const SeedQuiz& seed : seed_quizzes()) {
    // The topic must start with the prefix, not the other way round. "html5 forms" finds the HTML
    // row through "html", while plain "react" finds nothing, because the React prefixes are longer
    // than it. A prefix in the middle of the topic does not count: "learn css" has no match.
    const bool matches = std::any_of(seed.prefixes.begin(), seed.prefixes.end(),
                                     [&](std::string_view prefix) { return wanted.starts_with(prefix); });
    if (!matches) continue;
    protocol::EduQuizData quiz;
    quiz.id = seed.id;
    quiz.topic = seed.topic;
    // The level sets only this label; the questions are the same for all levels. A level other
    // than 2 or 3 reads "beginner".
    quiz.difficulty = difficulty_text(level);
    // Marks the origin; a model's quiz that does not name its own gets "llm" in this field.
    quiz.generated_from = "seed";
    // Table order is kept, so the first question of the row is also the first of the quiz and the
    // one that gets recorded.
    for (const SeedQuestion& q : seed.questions) {
      quiz.questions.push_back(
          seed_question(q.id, q.question, {q.options.begin(), q.options.end()}, q.correct, q.explanation));
    }
    return quiz;
  }
  // No default quiz is substituted here; handle_generate_edu_quiz answers with its 503 error in
  // this case.
  return std::nullopt;
}

}  // namespace corvanta::daemon::education
